// HttpClient end to end: a real HTTP server on loopback (http_test_server.py),
// a fake DNS service [14] and a fake TLS service [12] in child processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/qhttp/http_client.h"
#include "platform/qhttp/tests/test_env.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace {

using qhttp_test::runUntil;

// [14]: resolves "*.test" names to 127.0.0.1 (A only); refuses lookups that
// could go over DNS-over-HTTPS (field 12 not set).
class FakeDns : public zl::Looper {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd != 3 && cmd != 6) return zl::errorMsg(ERR_NOTIMP);
    // A missing field counts as false, so the client has to set it explicitly.
    if (!req.get(zl::bool_id(12), false)) return zl::failedMsg("lookup without field 12");
    string name = req.get(zl::string_id(3));
    int dot = name.rfind('.');
    // "web.test" has its last dot at 3 and leaves ".test"; "nowhere.example" leaves ".example" and
    // fails. The name is checked before the command, so an unknown name gets code 2 for both
    // commands.
    if (dot < 0 || name.substr(unsigned(dot)) != ".test") return zl::errorMsg(2, "dns name does not exist");
    // The name exists but has no record of this kind, so the client has to get by with the answer
    // to command 3.
    if (cmd == 6) return zl::errorMsg(3, "dns name exists, but no appropriate record");
    zl::message r;
    IPAddr a;
    a.fromStr("127.0.0.1", 9);
    r.append(zl::be32_array_id(6), a.addr);
    return r;
  }
};

// [12]: checks the client-side fields and hands the same socket back as the
// "plain" one (no real TLS).
class FakeTls : public zl::Looper {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd != 1) return zl::errorMsg(ERR_NOTIMP);
    const uint32_t* fd = req.find(SYS_FD);
    if (!fd) return zl::failedMsg("no fd provided");
    // Collects every mismatch in a fixed order instead of stopping at the first, so a test can
    // compare the whole text.
    string why;
    // The defaults here and in the next check are the wrong values on purpose: a field the client
    // left out is reported like a bad one.
    if (req.get(zl::bool_id(1), true)) why += " server";
    if (req.get(zl::u32_id(9), 99u) != 2u) why += " verify";
    if (const IPAddr6* addr = req.find(zl::addr6_id(5))) {
      // A literal host: checked by address, no name and no server name.
      IPAddr6 lo;
      // setIPv4() is given the address in network byte order, hence htonl().
      lo.setIPv4(htonl(INADDR_LOOPBACK));
      if (!(*addr == lo)) why += " address";
      if (req.has(zl::string_id(7))) why += " name";
      if (req.has(zl::string_id(15))) why += " sni";
    } else {
      if (req.get(zl::string_id(7)) != "web.test") why += " name";
      if (req.get(zl::string_id(15)) != "web.test") why += " sni";
    }
    if (!why.empty()) {
      // The descriptor came with the request and belongs to this handler, so the refusal closes it
      // too.
      close(int(*fd));
      return zl::failedMsg("bad fields:" + why);
    }
    zl::message r;
    r.set(STD_ID, 1u);
    r.set(SYS_FD, *fd);
    // The reply carries the descriptor, so it has to go out before the close below. That is why it
    // is sent by hand and noReply() is returned, rather than returning r.
    replyMessage(req, r);
    close(int(*fd));
    return noReply();
  }
};

// The server, both fake services and the loop are shared by the tests of the suite; each test
// makes its own client, so connections and options do not carry over.
class HttpClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this function early, and the pointers not yet set stay null.
  static void SetUpTestSuite() {
    qhttp_test::makeRoot();
    server_ = new qhttp_test::PyServer;
    ASSERT_TRUE(server_->start(OMB_SOURCE_DIR "/platform/qhttp/tests/http_test_server.py"));
    dns_ = new qhttp_test::FakeService(14, [] {
      FakeDns d;
      d.run();
    });
    tls_ = new qhttp_test::FakeService(12, [] {
      FakeTls t;
      t.run();
    });
    loop_ = new zl::Looper;
  }
  static void TearDownTestSuite() {
    // Goes in reverse order of creation. Deleting a null pointer does nothing, so this also holds
    // after a setup that stopped halfway.
    delete loop_;
    delete tls_;
    delete dns_;
    delete server_;
  }

  // Runs one request to completion; the response in `out`.
  bool run(http::HttpClient& c, const std::function<bool()>& startIt, http::HttpResponse* out, int ms = 5000) {
    // True means that a result arrived, not that the request succeeded; the tests look at r.failed
    // for that. The callback refers to these locals, so every run() installs its own in place of
    // the last one.
    bool done = false;
    int calls = 0;
    c.setResultCallback([&](const http::HttpResponse& r) {
      *out = r;
      done = true;
      ++calls;
    });
    // When the start is refused, no result is waited for.
    if (!startIt()) return false;
    bool ok = runUntil(*loop_, [&] { return done; }, ms);
    // exactly once: nothing more arrives afterwards
    loop_->runner().runOnce(10);
    // Also fails after a time-out, when calls is still 0.
    EXPECT_EQ(calls, 1);
    return ok;
  }
  http::HttpRequest req(const std::string& path, const char* scheme = "http") {
    http::HttpRequest r;
    r.uri.parse(string(server_->url(path, scheme).c_str()));
    return r;
  }

  static qhttp_test::PyServer* server_;
  static qhttp_test::FakeService* dns_;
  static qhttp_test::FakeService* tls_;
  static zl::Looper* loop_;
};

qhttp_test::PyServer* HttpClientTest::server_;
qhttp_test::FakeService* HttpClientTest::dns_;
qhttp_test::FakeService* HttpClientTest::tls_;
zl::Looper* HttpClientTest::loop_;

TEST_F(HttpClientTest, LengthAndChunkedBodiesWithHeaders) {
  http::HttpClient c;
  http::HttpResponse r;
  http::HttpRequest q = req("/len?n=70000");
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  ASSERT_FALSE(r.failed) << r.error.c_str();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.size(), 70000u);
  // The body repeats the alphabet, so index 26 is the first letter of the second round.
  EXPECT_EQ(r.body[26], 'a');
  EXPECT_EQ(r.contentLength, 70000);
  EXPECT_STREQ(r.headers.getHeader("etag").c_str(), "\"v1\"");
  // Repeated fields stay separate and in order, and the lookup ignores case: both spellings of the
  // name find the same two.
  ASSERT_EQ(r.headers.getHeaders("Set-Cookie").size(), 2u);
  EXPECT_STREQ(r.headers.getHeaders("set-cookie")[1].c_str(), "b=2");

  q = req("/chunked");
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  ASSERT_FALSE(r.failed) << r.error.c_str();
  EXPECT_STREQ(r.body.c_str(), "hello chunked world");
  // A chunked body announces no length, which is reported as -1 and not as the decoded size.
  EXPECT_EQ(r.contentLength, -1);

  // a body that runs to the close of the connection
  q = req("/closeafter");
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  ASSERT_FALSE(r.failed) << r.error.c_str();
  EXPECT_STREQ(r.body.c_str(), "until the end");
  // The close was the end of the body, so there is nothing left to reuse.
  EXPECT_FALSE(c.hasIdleConnection());
}

TEST_F(HttpClientTest, HeadHasNoBodyAndKeepAliveReusesTheConnection) {
  http::HttpClient c;
  http::HttpResponse r;
  http::HttpRequest q = req("/len?n=1000");
  ASSERT_TRUE(run(c, [&] { return c.head(q); }, &r));
  ASSERT_FALSE(r.failed) << r.error.c_str();
  // The announced length is kept although no body follows. A reader that waited for those 1000
  // bytes would hang until the time-out.
  EXPECT_EQ(r.contentLength, 1000);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(c.hasIdleConnection());

  q = req("/conn");
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  ASSERT_FALSE(r.failed) << r.error.c_str();
  std::string first(r.body.c_str());
  // The server counts requests per connection: the HEAD was the first, so 2 shows that this one
  // used the same connection.
  EXPECT_NE(first.find("req=2"), std::string::npos) << first;
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  EXPECT_NE(std::string(r.body.c_str()).find("req=3"), std::string::npos) << r.body.c_str();
  EXPECT_EQ(c.connectionsOpened(), 1u);

  // keep-alive off: a new connection each time
  c.options().keepAlive = false;
  // An idle connection is still at hand from the last request. "req=1" and the count going from 1
  // to 2 show that it is not used once the option is off.
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  EXPECT_NE(std::string(r.body.c_str()).find("req=1"), std::string::npos) << r.body.c_str();
  EXPECT_FALSE(c.hasIdleConnection());
  EXPECT_EQ(c.connectionsOpened(), 2u);
}

TEST_F(HttpClientTest, ServerClosingAKeptConnectionIsRetriedOnce) {
  // /lieclose answers as if the connection stayed open, then closes it. The
  // next request starts at once from the result callback, before the loop
  // can notice the close: it goes out on the dead connection and must be
  // sent again on a new one.
  http::HttpClient c;
  http::HttpRequest first = req("/lieclose");
  http::HttpRequest second = req("/conn");
  int results = 0;
  http::HttpResponse last;
  c.setResultCallback([&](const http::HttpResponse& r) {
    ++results;
    last = r;
    // The same callback receives both results; only the first may start another request, or this
    // would go on without end.
    if (results == 1) {
      EXPECT_FALSE(r.failed) << r.error.c_str();
      // The connection must already be back in the idle slot when the callback runs, else the
      // second request would not meet the dead one.
      EXPECT_TRUE(c.hasIdleConnection());
      EXPECT_TRUE(c.get(second));
    }
  });
  ASSERT_TRUE(c.get(first));
  ASSERT_TRUE(runUntil(*loop_, [&] { return results == 2; }));
  EXPECT_FALSE(last.failed) << last.error.c_str();
  // The first request on its connection, so the answer came over the new one and not over the one
  // that was closed.
  EXPECT_NE(std::string(last.body.c_str()).find("req=1"), std::string::npos) << last.body.c_str();
  EXPECT_EQ(c.connectionsOpened(), 2u);

  // a server that closes without any answer is an error, not a retry loop
  http::HttpResponse r;
  http::HttpRequest s = req("/silent?s=0");
  ASSERT_TRUE(run(c, [&] { return c.get(s); }, &r));
  EXPECT_TRUE(r.failed);
  // The text is the parser's for a close before any byte; a partial answer would give "connection
  // closed in the header".
  EXPECT_STREQ(r.error.c_str(), "connection closed");
}

TEST_F(HttpClientTest, BasicAndDigestAuthentication) {
  http::HttpClient c;
  http::HttpResponse r;
  http::HttpRequest q = req("/basic");
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  EXPECT_EQ(r.status, 401u);  // no credentials: the challenge comes back
  EXPECT_STREQ(r.body.c_str(), "challenge body");

  http::HttpAuthMngr auth;
  c.setAuth(&auth);
  // With wrong credentials the client must stop after one answer to the challenge; repeating it
  // would loop on 401.
  auth.add(0, "alice", "wrong");
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  EXPECT_EQ(r.status, 401u);  // answered once, then given up

  for (unsigned scheme : {0u, 1u}) {
    // A later entry for the same scheme and user takes effect over the wrong password added
    // before.
    auth.add(scheme, "alice", "s3cret");
    ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
    EXPECT_EQ(r.status, 200u) << scheme;
    EXPECT_STREQ(r.body.c_str(), "basic ok");
  }

  auth.add(0, "alice", "s3cret");
  q = req("/digest");
  std::string seen;
  c.setDataCallback([&](const char* p, unsigned n) {
    seen.append(p, n);
    return true;
  });
  // A Digest answer needs the server's nonce, so the POST is first met with a 401 and has to be
  // sent again with its payload.
  ASSERT_TRUE(run(c, [&] { return c.post(q, "payload"); }, &r));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(seen, "digest ok");  // the 401's body never reached the sink
}

TEST_F(HttpClientTest, RedirectIsHandedBackUnfollowed) {
  http::HttpClient c;
  http::HttpResponse r;
  http::HttpRequest q = req("/redirect");
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  ASSERT_FALSE(r.failed);
  // A redirect counts as a normal result. Location comes back as sent, still relative, so
  // resolving and following it is up to the caller.
  EXPECT_EQ(r.status, 302u);
  EXPECT_STREQ(r.headers.getHeader("location").c_str(), "/len?n=5");
  EXPECT_STREQ(r.headers.getHeader("Set-Cookie").c_str(), "s=1");
}

TEST_F(HttpClientTest, TimeOutsEndTheRequest) {
  http::HttpClient c;
  c.setTimeout(300);
  http::HttpResponse r;
  // 99 is none of the expected states, so a callback that never ran would show in the check below.
  unsigned lastState = 99;
  c.setStateCallback([&](unsigned s) { lastState = s; });
  http::HttpRequest q = req("/silent?s=3");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  EXPECT_TRUE(r.failed);
  EXPECT_STREQ(r.error.c_str(), "timeout");
  EXPECT_EQ(lastState, unsigned(http::STATE_ERROR));
  // The server stays silent for 3 s, so ending in under 2 s shows that the client's own 300 ms
  // limit did it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // data keeps the idle time-out away, the total one still ends it
  c.setTimeout(2000);
  // The idle limit of 2000 ms is far above the total of 400 ms, so only the total one can end this
  // request in time.
  c.options().totalTimeoutMs = 400;
  q = req("/trickle");
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  EXPECT_TRUE(r.failed);
  EXPECT_STREQ(r.error.c_str(), "timeout");
}

TEST_F(HttpClientTest, MalformedOrOversizedResponsesAreErrors) {
  struct Case {
    const char* path;
    uint64_t limit;
    const char* error;
  } cases[] = {
      {"/badstatus", 0, "malformed start line"},
      {"/badchunk", 0, "bad chunk"},
      {"/endless", 0, "header block too large"},
      {"/huge", 1 << 20, "body too large"},
      {"/len?n=5000", 4000, "body too large"},
      {"/short", 0, "connection closed in the body"},
      {"/silent?s=0", 0, "connection closed"},
  };
  for (const Case& k : cases) {
    http::HttpClient c;
    // A limit of 0 in the table leaves the client's default in place; it does not switch the limit
    // off.
    if (k.limit) c.options().bodyLimit = k.limit;
    http::HttpResponse r;
    http::HttpRequest q = req(k.path);
    ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r, 8000)) << k.path;
    EXPECT_TRUE(r.failed) << k.path;
    EXPECT_STREQ(r.error.c_str(), k.error) << k.path;
    // A failed result carries no partial body, even where some of it had arrived, as with /short.
    EXPECT_TRUE(r.body.empty()) << k.path;
  }
}

TEST_F(HttpClientTest, RequestBodiesMethodsAndEncodings) {
  http::HttpClient c;
  http::HttpResponse r;
  http::HttpRequest q = req("/echo");
  ASSERT_TRUE(q.headers.addHeader("Content-Type", "application/dns-message"));
  ASSERT_TRUE(q.headers.addHeader("X-Extra", "1"));
  ASSERT_TRUE(run(c, [&] { return c.post(q, "body bytes"); }, &r));
  // The echo is method, content type, X-Extra and content encoding, then "|" and the body. Without
  // an encoding its place is empty, hence the space before the bar.
  EXPECT_STREQ(r.body.c_str(), "POST application/dns-message 1 |body bytes");
  ASSERT_TRUE(run(c, [&] { return c.put(q, std::string(5000, 'q').c_str(), http::ENCODING_GZIP); }, &r));
  // The echoed body is the plain text again, so the compressed bytes must have unpacked to the
  // 5000 letters.
  EXPECT_EQ(std::string(r.body.c_str()), "PUT application/dns-message 1 gzip|" + std::string(5000, 'q'));
  ASSERT_TRUE(run(c, [&] { return c.patch(q, ""); }, &r));
  // The same request object is used after the gzip one, and the encoding is empty again: it
  // belongs to one call and does not stick.
  EXPECT_STREQ(r.body.c_str(), "PATCH application/dns-message 1 |");
  ASSERT_TRUE(run(c, [&] { return c.del(q); }, &r));
  EXPECT_STREQ(r.body.c_str(), "DELETE application/dns-message 1 |");

  // A bad argument is reported through the result callback, not by the return value of post(), so
  // callers have one place to handle errors.
  ASSERT_TRUE(run(c, [&] { return c.post(q, "x", 7); }, &r));
  EXPECT_TRUE(r.failed);
  EXPECT_STREQ(r.error.c_str(), "unknown content encoding");
}

TEST_F(HttpClientTest, HeaderInjectionIsRefused) {
  http::HttpHeaders h;
  EXPECT_FALSE(h.addHeader("X-A", "v\r\nInjected: 1"));
  EXPECT_FALSE(h.addHeader("X-A", "v\nb"));
  EXPECT_FALSE(h.addHeader("Bad Name", "v"));
  EXPECT_FALSE(h.addHeader("X:Y", "v"));
  // A refused field leaves nothing behind, not even its name or the part before the line break.
  EXPECT_TRUE(h.empty());
  http::Uri u("http://127.0.0.1/a b");
  EXPECT_FALSE(u.valid());
  EXPECT_FALSE(http::Uri("http://127.0.0.1/a\r\nX: 1").valid());

  http::HttpClient c;
  http::HttpResponse r;
  http::HttpRequest q;  // not a URL at all
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  EXPECT_TRUE(r.failed);
  EXPECT_STREQ(r.error.c_str(), "bad URL");
}

TEST_F(HttpClientTest, BodyToAFileAndStopsFromTheSink) {
  std::string path = std::string(getenv("OMBRELIX_ROOT")) + "/body.out";
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  http::HttpClient c;
  c.setBodyFile(fd);
  http::HttpResponse r;
  http::HttpRequest q = req("/len?n=100000");
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  // The test opened the descriptor and closes it itself, before looking at the size of the file.
  close(fd);
  ASSERT_FALSE(r.failed) << r.error.c_str();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100000);
  // The body went to the file only and is not held in memory as well.
  EXPECT_TRUE(r.body.empty());

  // the sink ends the download with its own text
  http::HttpClient d;
  int64_t announced = 0;
  d.setDataCallback([&](const char*, unsigned) {
    // The length is already known when the first piece arrives, so a sink can decide on it before
    // storing anything.
    announced = d.contentLength();
    d.fail("CRL size exceeds free memory, update postponed");
    // Returns true although the request was just failed: the text given to fail() has to win, and
    // run() checks that only one result comes.
    return true;
  });
  ASSERT_TRUE(run(d, [&] { return d.get(q); }, &r));
  EXPECT_EQ(announced, 100000);
  EXPECT_TRUE(r.failed);
  EXPECT_STREQ(r.error.c_str(), "CRL size exceeds free memory, update postponed");
  EXPECT_EQ(d.state(), unsigned(http::STATE_ERROR));
}

TEST_F(HttpClientTest, DestroyingTheClientInItsResultCallbackIsSafe) {
  http::HttpClient* c = new http::HttpClient;
  bool done = false;
  c->setResultCallback([&](const http::HttpResponse& r) {
    EXPECT_EQ(r.status, 200u);
    // The client must not touch its members after this call returns. `done` is written after the
    // delete, through the closure, so the callable has to outlive the client for the length of the
    // call.
    delete c;
    done = true;
  });
  http::HttpRequest q = req("/len?n=10");
  ASSERT_TRUE(c->get(q));
  EXPECT_TRUE(runUntil(*loop_, [&] { return done; }));
}

TEST_F(HttpClientTest, CancelStopsWithoutAResult) {
  http::HttpClient c;
  int calls = 0;
  c.setResultCallback([&](const http::HttpResponse&) { ++calls; });
  http::HttpRequest q = req("/silent?s=1");
  ASSERT_TRUE(c.get(q));
  // The predicate is never true, so the loop runs for the full 100 ms and the request is under way
  // when it is cancelled. The server's silence of 1 s outlasts both waits.
  runUntil(*loop_, [] { return false; }, 100);
  c.cancel();
  EXPECT_EQ(c.state(), 0u);
  runUntil(*loop_, [] { return false; }, 200);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(c.busy());
}

TEST_F(HttpClientTest, NamesGoThroughTheDnsServiceWithField12) {
  http::HttpClient c;
  http::HttpResponse r;
  http::HttpRequest q;
  q.uri.parse(string(("http://web.test:" + std::to_string(server_->port()) + "/len?n=3").c_str()));
  std::vector<unsigned> states;
  c.setStateCallback([&](unsigned s) { states.push_back(s); });
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  ASSERT_FALSE(r.failed) << r.error.c_str();
  EXPECT_STREQ(r.body.c_str(), "abc");
  // Each state is reported once and in order. This is compared before the next run, as the
  // callback goes on appending to the same vector.
  EXPECT_EQ(states, (std::vector<unsigned>{1, 2, 3, 4, 5}));

  q.uri.parse(string(("http://nowhere.example:" + std::to_string(server_->port()) + "/").c_str()));
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  EXPECT_TRUE(r.failed);
  // The text names the host and not the DNS service's own message.
  EXPECT_STREQ(r.error.c_str(), "could not resolve nowhere.example");
}

TEST_F(HttpClientTest, HttpsGoesThroughTheTlsService) {
  http::HttpClient c;
  http::HttpResponse r;
  http::HttpRequest q;
  // The port is the plain HTTP server's: the fake hands back the same socket, so the exchange
  // after it is not encrypted.
  q.uri.parse(string(("https://web.test:" + std::to_string(server_->port()) + "/chunked").c_str()));
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  ASSERT_FALSE(r.failed) << r.error.c_str();
  EXPECT_STREQ(r.body.c_str(), "hello chunked world");

  // verification off: the fake refuses (it wants mode 2), and the error shows
  c.tls().verify = false;
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  EXPECT_TRUE(r.failed);
  // With verification off the mode differs and the name to check is left out, while the server
  // name is still sent, so "sni" is not listed. The error also shows that no connection of the
  // first run was reused, since the service was asked again.
  EXPECT_STREQ(r.error.c_str(), "TLS: bad fields: verify name");

  // a literal address is handed over as the address to check, not as a name
  c.tls().verify = true;
  // This takes the address branch of the fake: field 5 must hold the loopback address, and fields
  // 7 and 15 must be absent.
  q.uri.parse(string(("https://127.0.0.1:" + std::to_string(server_->port()) + "/chunked").c_str()));
  ASSERT_TRUE(run(c, [&] { return c.get(q); }, &r));
  ASSERT_FALSE(r.failed) << r.error.c_str();
  EXPECT_STREQ(r.body.c_str(), "hello chunked world");
}

}  // namespace
