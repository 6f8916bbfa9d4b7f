// The response reader on its own: every split of the input, the limits, and
// the URL parts.
#include <gtest/gtest.h>

#include <string>

#include "platform/qhttp/response_parser.h"
#include "platform/qhttp/uri.h"

namespace {

struct Outcome {
  http::MessageParser::Result last;
  std::string body;
  std::string error;
  unsigned status;
};

// Feeds `wire` in pieces of `step` bytes, then the end of the connection.
Outcome parse(const std::string& wire, unsigned step, bool head = false, uint64_t limit = 0,
              http::MessageParser::Kind kind = http::MessageParser::RESPONSE) {
  http::MessageParser p(kind);
  p.reset(head);
  p.setBodyLimit(limit);
  Outcome o{http::MessageParser::MORE, "", "", 0};
  p.setBodySink([&](const char* d, unsigned n) {
    o.body.append(d, n);
    return true;
  });
  unsigned pos = 0;
  while (pos < wire.size()) {
    unsigned n = std::min<unsigned>(step, unsigned(wire.size()) - pos);
    unsigned off = 0;
    while (off < n) {
      unsigned used = 0;
      o.last = p.feed(wire.data() + pos + off, n - off, &used);
      off += used;
      if (o.last == http::MessageParser::MORE) break;
      if (o.last == http::MessageParser::HEADERS && !p.done()) continue;
      if (o.last == http::MessageParser::HEADERS) o.last = http::MessageParser::DONE;
      if (o.last != http::MessageParser::HEADERS) break;
    }
    if (o.last == http::MessageParser::DONE || o.last == http::MessageParser::ERROR) break;
    pos += n;
  }
  if (o.last != http::MessageParser::DONE && o.last != http::MessageParser::ERROR) o.last = p.finish();
  o.error = p.error().c_str();
  o.status = p.status();
  return o;
}

TEST(ResponseParser, EverySplitGivesTheSameMessage) {
  const std::string chunked =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "5;name=v\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n";
  const std::string length = "HTTP/1.0 404 Not Found\nContent-Length: 4\n\nnope";
  for (unsigned step = 1; step < 40; ++step) {
    Outcome a = parse(chunked, step);
    EXPECT_EQ(a.last, http::MessageParser::DONE) << step << " " << a.error;
    EXPECT_EQ(a.body, "hello 0123456789") << step;
    EXPECT_EQ(a.status, 200u);
    Outcome b = parse(length, step);
    EXPECT_EQ(b.last, http::MessageParser::DONE) << step;
    EXPECT_EQ(b.body, "nope");
    EXPECT_EQ(b.status, 404u);
  }
  // HEAD and 204/304 have no body whatever they announce
  EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 7, true).last, http::MessageParser::DONE);
  EXPECT_EQ(parse("HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", 7).last, http::MessageParser::DONE);
}

TEST(ResponseParser, MalformedAndOversizedInputIsAnError) {
  struct Case {
    std::string wire;
    uint64_t limit;
    const char* error;
  } cases[] = {
      {"HTTP/2 200 OK\r\n\r\n", 0, "malformed start line"},
      {"HTTP/1.1 20 OK\r\n\r\n", 0, "malformed start line"},
      {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", 0, "malformed header"},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n folded\r\n\r\n", 0, "malformed header"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", 0, "bad content length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 0, "bad content length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", 4096, "body too large"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", 0, "bad chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", 0, "bad chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2000, '0'), 0, "bad chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n", 100, "body too large"},
      {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'a'), 0, "header block too large"},
      {"HTTP/1.1 101 Switching\r\n\r\n", 0, "unexpected protocol switch"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, "connection closed in the body"},
      {"HTTP/1.1 200 OK\r\nCont", 0, "connection closed in the header"},
      {"", 0, "connection closed"},
  };
  for (const Case& k : cases) {
    Outcome o = parse(k.wire, 4096, false, k.limit);
    EXPECT_EQ(o.last, http::MessageParser::ERROR) << k.wire.substr(0, 60);
    EXPECT_EQ(o.error, k.error) << k.wire.substr(0, 60);
  }
  // a body that runs to the close ends well at the close
  Outcome o = parse("HTTP/1.1 200 OK\r\n\r\nto the end", 3);
  EXPECT_EQ(o.last, http::MessageParser::DONE);
  EXPECT_EQ(o.body, "to the end");
}

// A response's Transfer-Encoding fields form one list: chunked as its last
// coding frames the body, anything else runs to the close.
TEST(ResponseParser, TheLastCodingOfAllTransferEncodingFieldsFramesTheBody) {
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* fields;
    bool chunked;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: gzip, chunked,\r\n", true},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
      {"Transfer-Encoding: chunked, gzip\r\n", false},
      {"Transfer-Encoding: xchunked\r\n", false},
      {"Transfer-Encoding: \r\n", false},
      {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", true},
  };
  for (const Case& k : cases) {
    Outcome o = parse(std::string("HTTP/1.1 200 OK\r\n") + k.fields + "\r\n" + chunks, 5);
    EXPECT_EQ(o.last, http::MessageParser::DONE) << k.fields << o.error;
    EXPECT_EQ(o.body, k.chunked ? "abc" : chunks) << k.fields;
  }
}

// A request whose body length is ambiguous is refused: more than one
// Transfer-Encoding field, or a last coding other than chunked.
TEST(RequestParser, OnlyOneTransferEncodingEndingInChunkedIsAccepted) {
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* fields;
    bool accepted;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", true},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: chunked, gzip\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
      {"Transfer-Encoding: chunkedx\r\n", false},
  };
  for (const Case& k : cases) {
    Outcome o = parse(std::string("POST /x HTTP/1.1\r\nHost: h\r\n") + k.fields + "\r\n" + chunks, 7, false, 0,
                      http::MessageParser::REQUEST);
    if (k.accepted) {
      EXPECT_EQ(o.last, http::MessageParser::DONE) << k.fields << o.error;
      EXPECT_EQ(o.body, "abc") << k.fields;
    } else {
      EXPECT_EQ(o.last, http::MessageParser::ERROR) << k.fields;
      EXPECT_EQ(o.error, "unsupported transfer encoding") << k.fields;
    }
  }
}

TEST(Uri, PartsOfGoodAndBadUrls) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    bool hasPassword;
    const char* host;
    unsigned port;
    const char* path;
  } good[] = {
      {"http://crl.example.com/ca.crl", "http", "", "", false, "crl.example.com", 0, "/ca.crl"},
      {"HTTPS://u:p%40ss@[2001:db8::1]:8443/a?b=c#frag", "https", "u", "p@ss", true, "2001:db8::1", 8443, "/a?b=c"},
      {"http://10.0.0.1:8080", "http", "", "", false, "10.0.0.1", 8080, "/"},
      {"http://user:@host?x", "http", "user", "", true, "host", 0, "/?x"},
      {"ftp://h/p", "ftp", "", "", false, "h", 0, "/p"},
  };
  for (const Case& k : good) {
    http::Uri u(k.text);
    ASSERT_TRUE(u.valid()) << k.text;
    EXPECT_STREQ(u.scheme.c_str(), k.scheme) << k.text;
    EXPECT_STREQ(u.user.c_str(), k.user) << k.text;
    EXPECT_STREQ(u.password.c_str(), k.password) << k.text;
    EXPECT_EQ(u.hasPassword, k.hasPassword) << k.text;
    EXPECT_STREQ(u.host.c_str(), k.host) << k.text;
    EXPECT_EQ(u.port, k.port) << k.text;
    EXPECT_STREQ(u.path.c_str(), k.path) << k.text;
    http::Uri again(u.str());
    EXPECT_TRUE(again.valid() && again.host == u.host && again.path == u.path && again.password == u.password)
        << u.str().c_str();
  }
  const char* bad[] = {"", "crl.example.com/x", "http:/x", "http://", "http://:80/", "http://h:0/", "http://h:65536/",
                       "http://h:x/", "http://[::1/", "http://[zz]/", "http://h/a b", "http://h/\r\n", "http://h%0a/",
                       "http://u:%zz@h/"};
  for (const char* b : bad) EXPECT_FALSE(http::Uri(b).valid()) << b;

  http::Uri u("http://a:secret@192.0.2.1/");
  EXPECT_TRUE(u.hostIsIPv4());
  EXPECT_FALSE(u.hostIsIPv6());
  EXPECT_STREQ(u.str(false).c_str(), "http://a:<hidden>@192.0.2.1/");
  IPAddr6 a;
  ASSERT_TRUE(u.hostAddress(&a));
  EXPECT_TRUE(a.isIPv4());
  EXPECT_TRUE(http::Uri("http://[::1]/").hostIsIPv6());
  EXPECT_EQ(http::Uri("https://h/").effectivePort(), 443);
}

}  // namespace
