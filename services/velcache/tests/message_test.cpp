// The message layer: header reception, interpretation, ranges, composing.
#include <gtest/gtest.h>

#include <string>

#include "services/velcache/http_message.h"

namespace {

// Feeds text into a ring in pieces of `step` bytes until the header is done.
Message::Rx feed(Message& m, RingBuffer& ring, const std::string& text, unsigned step) {
  Message::Rx rx = Message::RX_MORE;
  for (size_t off = 0; off < text.size() && rx == Message::RX_MORE; off += step) {
    size_t n = std::min<size_t>(step, text.size() - off);
    ring.append(text.data() + off, unsigned(n));
    rx = m.receiveHeader(ring);
  }
  return rx;
}

std::string ringText(const RingBuffer& r) {
  std::string s;
  for (unsigned i = 0; i < r.count(); ++i) s += r.at(i);
  return s;
}

TEST(HeaderReceive, EndsAtBlankLineInAnyPiecesAndKeepsTheRest) {
  struct Case {
    const char* text;
    const char* rest;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", "BODY"},
      {"GET / HTTP/1.1\nHost: a\n\nBODY", "BODY"},
      {"GET / HTTP/1.1\r\nHost: a\n\r\nX", "X"},
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    for (unsigned step : {1u, 2u, 3u, 7u, 1000u}) {
      ProxyRequest r;
      RingBuffer ring;
      ASSERT_EQ(feed(r, ring, c.text, step), Message::RX_DONE) << c.text << " step " << step;
      EXPECT_EQ(r.method, "GET");
      ASSERT_NE(r.headers.value("Host"), nullptr);
      EXPECT_EQ(*r.headers.value("Host"), "a");
      // Pieces after the end arrive later when the step is small.
      std::string all = c.text;
      size_t end = all.find("a\r\n\r\n") != std::string::npos ? all.find("a\r\n\r\n") + 5
                   : all.find("a\n\n") != std::string::npos   ? all.find("a\n\n") + 3
                                                              : all.find("a\n\r\n") + 4;
      std::string expectRest = ringText(ring);
      EXPECT_EQ(expectRest, all.substr(end, expectRest.size())) << c.text;
    }
  }
}

TEST(HeaderReceive, OverLimitUnendedIsRefusedNotParsed) {
  std::string head = "GET / HTTP/1.1\r\nX: ";
  std::string big = head + std::string(Message::MAX_HEADER, 'a');
  ProxyRequest r;
  RingBuffer ring;
  Message::Rx rx = Message::RX_MORE;
  for (size_t off = 0; off < big.size() && rx == Message::RX_MORE; off += 4000) {
    ring.append(big.data() + off, unsigned(std::min<size_t>(4000, big.size() - off)));
    rx = r.receiveHeader(ring);
  }
  EXPECT_EQ(rx, Message::RX_TOO_LONG);
  EXPECT_TRUE(r.method.empty());  // never cut and parsed

  // A header that ends exactly at the limit is taken.
  std::string fit = head + std::string(Message::MAX_HEADER - head.size() - 4, 'b') + "\r\n\r\n";
  ASSERT_EQ(fit.size(), Message::MAX_HEADER);
  ProxyRequest ok;
  RingBuffer ring2;
  EXPECT_EQ(feed(ok, ring2, fit, 4000), Message::RX_DONE);
  EXPECT_EQ(ok.method, "GET");
  ProxyRequest over;
  RingBuffer ring3;
  EXPECT_EQ(feed(over, ring3, head + std::string(Message::MAX_HEADER - head.size() - 3, 'b') + "\r\n\r\n", 4000),
            Message::RX_TOO_LONG);
}

struct Interp {
  bool request;
  const char* text;
  BodyMode mode;
  int keepAlive;
  bool framingError;
  int length;
};

TEST(HeaderInterpretation, LengthFramingAndPersistence) {
  const Interp cases[] = {
      // requests: HTTP/1.1 is persistent unless Connection: close; no length, no body
      {true, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", BODY_TO_CLOSE, 300, false, -1},
      {true, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", BODY_TO_CLOSE, -1, false, -1},
      {true, "GET / HTTP/1.0\r\n\r\n", BODY_TO_CLOSE, 0, false, -1},
      {true, "GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", BODY_TO_CLOSE, 300, false, -1},
      {true, "GET / HTTP/1.0\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, max=100\r\n\r\n", BODY_TO_CLOSE, 100, false, -1},
      {true, "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", BODY_TO_CLOSE, -1, false, -1},
      {true, "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", BODY_LENGTH, 300, false, 12},
      {true, "POST / HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 12\r\n\r\n", BODY_LENGTH, 300, false, 12},
      {true, "POST / HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\n", BODY_TO_CLOSE, -1, true, -1},
      {true, "POST / HTTP/1.1\r\nContent-Length: +12\r\n\r\n", BODY_TO_CLOSE, -1, true, -1},
      {true, "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", BODY_TO_CLOSE, -1, true, -1},
      {true, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", BODY_TO_CLOSE, -1, true, -1},
      {true, "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", BODY_TO_CLOSE, -1, true, -1},
      {true, "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", BODY_TO_CLOSE, -1, true, -1},
      {true, "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", BODY_TO_CLOSE, -1, true, -1},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", BODY_CHUNKED, 300, false, -1},
      // responses
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", BODY_CHUNKED, 300, false, -1},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", BODY_TO_CLOSE, -1, false, -1},
      {false, "HTTP/1.1 200 OK\r\n\r\n", BODY_TO_CLOSE, -1, false, -1},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", BODY_LENGTH, 300, false, 0},
      {false, "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n", BODY_LENGTH, 0, false, 7},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\n", BODY_TO_CLOSE, -1, true, -1},
  };
  for (const Interp& c : cases) {
    ProxyRequest rq;
    ProxyResponse rs;
    Message& m = c.request ? static_cast<Message&>(rq) : rs;
    m.parseText(c.text);
    EXPECT_EQ(m.bodyMode, c.mode) << c.text;
    EXPECT_EQ(m.keepAlive, c.keepAlive) << c.text;
    EXPECT_EQ(m.framingError(), c.framingError) << c.text;
    EXPECT_EQ(m.meta.contentLength, c.length) << c.text;
  }
}

TEST(HeaderInterpretation, ProxyConnectionIsTakenOutAndFirstLines) {
  ProxyRequest r;
  r.parseText("GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\nA: b\r\n\r\n");
  EXPECT_LT(r.headers.find("Proxy-Connection"), 0);
  EXPECT_EQ(r.headers.size(), 1u);

  ProxyRequest two;
  two.parseText("GET /x\r\n\r\n");
  EXPECT_TRUE(two.firstLineOk);
  EXPECT_EQ(two.uri, "/x");
  ProxyRequest twoPost;
  twoPost.parseText("POST /x\r\n\r\n");
  EXPECT_FALSE(twoPost.firstLineOk);
  ProxyRequest ftp;
  ftp.parseText("GET ftp://h/f HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ftp.protocol, PROTO_FTP);
  ProxyRequest conn;
  conn.parseText("CONNECT h:443 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(conn.complete);

  ProxyResponse nf;
  nf.parseText("HTTP/1.0 404\r\n\r\n");
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.reason, "Not Found");
  ProxyResponse bad;
  bad.parseText("FOO 200 OK\r\n\r\n");
  EXPECT_FALSE(bad.firstLineOk);
}

TEST(HeaderInterpretation, CachingDirectives) {
  ProxyResponse r;
  r.parseText(
      "HTTP/1.1 200 OK\r\nCache-Control: max-age=60, must-revalidate, private\r\nExpires: soon\r\n"
      "Pragma: no-cache\r\n\r\n");
  EXPECT_EQ(r.meta.maxAge, 60);
  EXPECT_TRUE(r.meta.flags & META_MUST_REVALIDATE);
  EXPECT_TRUE(r.meta.flags & META_NO_CACHE);
  EXPECT_TRUE(r.notStorable);
  EXPECT_EQ(r.meta.expires, 0);  // not a date: already expired
  EXPECT_FALSE(r.meta.flags & META_SHARED);

  ProxyResponse pub;
  pub.parseText("HTTP/1.1 200 OK\r\nCache-Control: public\r\n\r\n");
  EXPECT_TRUE(pub.meta.flags & META_SHARED);
  ProxyResponse sm;
  sm.parseText("HTTP/1.1 200 OK\r\nCache-Control: s-maxage=5\r\n\r\n");
  EXPECT_TRUE(sm.meta.flags & META_SHARED);
  EXPECT_EQ(sm.meta.maxAge, 5);

  // The client's no-cache directives are cut when the proxy ignores them.
  ProxyRequest q;
  q.parseText("GET / HTTP/1.1\r\nCache-Control: no-cache, max-age=0, foo\r\n\r\n", true);
  EXPECT_EQ(q.meta.flags, 0);
  EXPECT_EQ(q.meta.maxAge, -1);
  ASSERT_NE(q.headers.value("Cache-Control"), nullptr);
  EXPECT_EQ(*q.headers.value("Cache-Control"), " foo");
  ProxyRequest q2;
  q2.parseText("GET / HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n", true);
  EXPECT_LT(q2.headers.find("Cache-Control"), 0);
  ProxyRequest q3;
  q3.parseText("GET / HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n", false);
  EXPECT_TRUE(q3.meta.flags & META_NO_CACHE);
}

TEST(HeaderInterpretation, Ranges) {
  struct Case {
    const char* value;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {"bytes=0-99,200-", {{0, 99}, {200, -1}}},
      {"bytes=-500", {{-1, 500}}},
      {"bytes=5-5", {{5, 5}}},
      {"bytes=100-50", {}},
      {"bytes=0-1,-,3-4", {{0, 1}}},
      {"bytes=0-1,x-4", {{0, 1}}},
      {"bytes=7", {}},
      {"bytes=0-99999999999", {}},
      {"items=0-1", {}},
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15",
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12},
        {13, 13}, {14, 14}, {15, 15}}},
      // over 16 ranges: the whole object
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16", {}},
  };
  for (const Case& c : cases) {
    ProxyRequest r;
    std::string text = std::string("GET / HTTP/1.1\r\nRange: ") + c.value + "\r\n\r\n";
    r.parseText(string(text.c_str()));
    std::vector<std::pair<int, int>> got;
    for (const ByteRange& b : r.ranges) got.push_back({b.first, b.last});
    EXPECT_EQ(got, c.want) << c.value;
  }
}

TEST(HeaderList, HopByHopAndEdits) {
  ProxyRequest r;
  r.parseText(
      "GET / HTTP/1.1\r\nConnection: x\r\nKeep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\n"
      "Proxy-Authorization: Basic x\r\nWarning: 110 x\r\nWarning: 214 y\r\nHost: h\r\nTrailers: a\r\n\r\n");
  r.headers.removeHopByHop();
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].value, "214 y");
  EXPECT_EQ(r.headers[1].name, "Host");
  r.headers.appendValue("Via", string("1.1 a"));
  r.headers.appendValue("Via", string("1.1 b"));
  EXPECT_EQ(*r.headers.value("via"), "1.1 a, 1.1 b");
  r.headers.add("X", string("1"));
  r.headers.add("x", string("2"));
  r.headers.set("X", string("3"));
  EXPECT_EQ(r.headers.find("x"), 3);
  EXPECT_EQ(r.headers.size(), 4u);
}

TEST(Compose, RequestStatusGeneratedAndLimit) {
  ProxyRequest r;
  r.parseText("GET http://h/p HTTP/1.0\r\nHost: h\r\n\r\n");
  r.protocol = PROTO_HTTP11;
  ASSERT_TRUE(r.compose(string("/p")));
  EXPECT_EQ(std::string(r.headerText.c_str()), "GET /p HTTP/1.1\r\nHost: h\r\n\r\n");

  ProxyResponse g;
  g.generate(PROTO_HTTP10, 416, 784111777);
  ASSERT_TRUE(g.compose());
  EXPECT_EQ(std::string(g.headerText.c_str()),
            "HTTP/1.0 416 Requested range not satisfiable\r\nContent-Length: 0\r\nContent-Type: text/html\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Server: Belvanti HttpProxy\r\nConnection: close\r\nContent-Range: *\r\n\r\n");

  // A header that does not fit is refused whole, never cut.
  ProxyResponse big;
  big.parseText("HTTP/1.1 200 OK\r\n\r\n");
  for (int i = 0; i < 3; ++i) big.headers.add("X", string(std::string(12000, 'v').c_str()));
  EXPECT_FALSE(big.compose());
  EXPECT_TRUE(big.headerText.empty());
}

TEST(BodyProgress, LengthStopsAtTheEndAndDropsTheRest) {
  ProxyResponse r;
  r.parseText("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  RingBuffer ring;
  ring.append("helloEXTRA", 10);
  bool ok;
  EXPECT_EQ(r.bodyProgress(ring, 10, &ok), 5u);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(ringText(ring), "hello");
}

}  // namespace
