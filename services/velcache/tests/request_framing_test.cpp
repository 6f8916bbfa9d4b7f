// Requests whose framing or header could be read two ways, end to end: raw
// bytes to the real velcache, the echo origin behind it answering with what
// it got. A request the proxy refuses must reach the origin not at all.
#include "services/velcache/tests/proxy_env.h"

namespace {

using vc::Env;

class RequestFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
    ASSERT_TRUE(env.startEcho());
    env.startProxy();
  }
  static std::string echoUrl(const std::string& path) {
    return std::string("http://") + Env::kOrigin + ":" + std::to_string(Env::kEchoPort) + path;
  }
  Env env;
};

// The status of the first answer in a raw reply, or 0.
int statusOf(const std::string& got) {
  if (got.compare(0, 5, "HTTP/") != 0 || got.size() < 12) return 0;
  return atoi(got.c_str() + 9);
}

TEST_F(RequestFramingTest, AmbiguousRequestsAreRefusedBeforeAnythingIsForwarded) {
  // Each request carries a second one that an origin reading the framing
  // differently would take as its own.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;  // header lines after the request line and Host
    std::string body;
    int status;
  } cases[] = {
      {"chunked then another coding", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n" + smuggled, 400},
      {"two Transfer-Encoding fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n" + smuggled, 400},
      {"a coding that only starts with chunked", "Transfer-Encoding: chunked-x\r\n", "0\r\n\r\n" + smuggled, 400},
      {"a coding the proxy does not decode", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 501},
      {"an unknown coding in its own field", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n", 501},
      {"size line without digits", "Transfer-Encoding: chunked\r\n", "\r\n" + smuggled, 400},
      {"size line of letters", "Transfer-Encoding: chunked\r\n", "zz\r\n" + smuggled, 400},
      {"chunk size overflow", "Transfer-Encoding: chunked\r\n", "fffffffffffffffffffff1\r\nabc\r\n0\r\n\r\n", 400},
      {"junk after the chunk data", "Transfer-Encoding: chunked\r\n", "5\r\nhelloXX\r\n0\r\n\r\n", 400},
      {"bare LF in the chunked body", "Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n", 400},
      {"folded header line", "X-A: 1\r\n folded\r\nContent-Length: 5\r\n", "hello", 400},
      {"line without a colon", "Junk line\r\nContent-Length: 5\r\n", "hello", 400},
      {"blank before the colon", "Content-Length : 5\r\n", "hello", 400},
      {"NUL in a value", std::string("X-A: a\0b\r\n", 10), "", 400},
      {"bare CR in a value", "X-A: a\rb\r\n", "", 400},
  };
  for (const Case& c : cases) {
    std::string got = Env::raw("POST " + echoUrl("/victim") + " HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\n" + c.body);
    EXPECT_EQ(statusOf(got), c.status) << c.what << ": " << got.substr(0, 200);
    EXPECT_EQ(got.find("LINE "), std::string::npos) << c.what << ": reached the origin";
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what;
  }
  // The well-framed forms pass, with the body in the framing the proxy read.
  struct Good {
    std::string head;
    std::string body;
  } good[] = {
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
      {"Transfer-Encoding:  CHUNKED \r\n", "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"Content-Length: 5\r\nX-Empty:\r\n", "hello"},
  };
  for (const Good& g : good) {
    std::string got = Env::raw("POST " + echoUrl("/fine") + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + g.head +
                               "\r\n" + g.body);
    EXPECT_EQ(statusOf(got), 200) << g.head << got.substr(0, 300);
    EXPECT_NE(got.find("BODY 5\nhello"), std::string::npos) << g.head << got;
    if (g.head.find("hunked") != std::string::npos) {
      EXPECT_NE(got.find("H Transfer-Encoding: chunked\n"), std::string::npos) << got;
    }
  }
}

TEST_F(RequestFramingTest, AbsoluteUrlNamesTheHostTheOriginGets) {
  std::string got = Env::raw("GET " + echoUrl("/vhost") + " HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(got), 200) << got;
  EXPECT_NE(got.find(std::string("H Host: ") + Env::kOrigin + ":8000\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("evil.example"), std::string::npos) << got;
}

// Requests pipelined behind a request body, all in one write: each is
// answered, in order.
TEST_F(RequestFramingTest, RequestsPipelinedAfterABodyAreAnsweredInOrder) {
  const std::string host = "Host: a\r\n";
  struct Case {
    const char* what;
    std::string first;
  } cases[] = {
      {"length", "POST " + echoUrl("/one") + " HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello"},
      {"chunked", "POST " + echoUrl("/one") + " HTTP/1.1\r\n" + host +
                      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"empty length", "POST " + echoUrl("/one") + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string got = Env::raw(c.first + "POST " + echoUrl("/two") + " HTTP/1.1\r\n" + host +
                               "Content-Length: 3\r\n\r\nabcGET " + echoUrl("/three") + " HTTP/1.1\r\n" + host +
                               "Connection: close\r\n\r\n");
    size_t one = got.find("LINE POST /one HTTP/1.1\n");
    size_t two = got.find("LINE POST /two HTTP/1.1\n");
    size_t three = got.find("LINE GET /three HTTP/1.1\n");
    ASSERT_NE(one, std::string::npos) << c.what << ": " << got;
    ASSERT_NE(two, std::string::npos) << c.what << ": " << got;
    ASSERT_NE(three, std::string::npos) << c.what << ": " << got;
    EXPECT_LT(one, two) << c.what;
    EXPECT_LT(two, three) << c.what;
    EXPECT_NE(got.find("BODY 3\nabc"), std::string::npos) << c.what << ": " << got;
  }
}

}  // namespace
