// GENA in the process: SUBSCRIBE, renewal and UNSUBSCRIBE through the
// hand-off functions, with real NOTIFY connections to subscribers that
// listen on loopback addresses (each 127.0.0.x is its own subscriber).
// The loop is pumped by the test; nothing here blocks it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/upnp/gena.h"
#include "services/upnp/http_server.h"
#include "tests/support/files.h"

namespace {

using upnp::HttpMessage;
using upnp::StateVariable;

// Copies by pointer and size, so a zero byte inside a body does not cut the text short; the result
// is a std::string that gtest can compare and print.
std::string str(const string& s) { return std::string(s.data(), s.size()); }

// One NOTIFY as it arrived. SEQ stays text, so tests compare the exact digits sent, such as
// 4294967295, with no conversion that could hide a wrapped or signed value.
struct Notify {
  std::string path, host, nt, nts, sid, seq, body;
};

// A callback server on 127.0.0.<n>: takes NOTIFY requests and answers each
// with `status`, or never answers (and never reads) when `silent`.
struct Subscriber {
  int listener = -1;
  uint16_t port = 0;
  uint32_t address = 0;  // host order
  int status = 200;
  bool silent = false;
  std::vector<Notify> got;
  // A request may arrive in pieces over several pump() calls, so the bytes read so far stay here
  // with their connection. For a silent subscriber the connections just pile up until the
  // destructor closes them.
  std::vector<std::pair<int, std::string>> open;  // connection, bytes so far

  // Binds to port 0, so the kernel picks a free port and tests cannot collide; getsockname() then
  // reads back the real one for callback(). For n = 2 the address is 0x7f000002, which is
  // 127.0.0.2. Keep n within one byte, because callback() prints only the last one.
  explicit Subscriber(unsigned n, int rcvbuf = 0) {
    address = 0x7f000000 | n;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Must come before listen(): accepted sockets inherit the listener's buffer size, and the
    // window offered in the handshake depends on it.
    if (rcvbuf) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 16), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Subscriber() {
    for (auto& c : open) close(c.first);
    close(listener);
  }
  std::string callback(const char* path = "/evt") const {
    char b[64];
    snprintf(b, sizeof b, "<http://127.0.0.%u:%u%s>", address & 255, port, path);
    return b;
  }
  // One pass that never waits: accept everything pending, then read each open connection at most
  // once. A request longer than the buffer, or still on its way, is completed by later calls, so
  // callers have to keep pumping.
  void pump() {
    for (;;) {
      int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (c < 0) break;
      open.emplace_back(c, std::string());
    }
    // Accepting comes first even here, so the service sees a working connection whose data is
    // never read, not a refused one.
    if (silent) return;
    for (size_t i = 0; i < open.size();) {
      char buf[65536];
      ssize_t n = read(open[i].first, buf, sizeof buf);
      if (n > 0) open[i].second.append(buf, size_t(n));
      const std::string& in = open[i].second;
      HttpMessage m;
      // Runs on whatever has arrived so far; the parsed message is used only once the end of the
      // header has been found.
      upnp::parseHttpMessage(string(in.data(), unsigned(in.size())), m);
      size_t head = in.find("\r\n\r\n");
      // Complete when the bytes after the blank line equal the announced length. With the blank
      // line at offset 200 and 354 bytes read, the body is 354 - 200 - 4 = 150 bytes, so
      // CONTENT-LENGTH has to say 150. Equality is enough because each connection carries a single
      // request.
      bool whole = head != std::string::npos &&
                   in.size() - head - 4 == size_t(atoi(m.headerValue("CONTENT-LENGTH").c_str()));
      // A zero read means the service closed before the request was answered: the connection is
      // dropped and nothing is recorded. A read that only found no data yet is negative, and the
      // connection stays open for the next pass.
      if (n == 0 || whole) {
        if (n != 0) {
          m.body = string(in.data() + head + 4, unsigned(in.size() - head - 4));
          got.push_back(Notify{str(upnp::requestPath(m)), str(m.headerValue("HOST")), str(m.headerValue("NT")),
                               str(m.headerValue("NTS")), str(m.headerValue("SID")), str(m.headerValue("SEQ")),
                               str(m.body)});
          std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n";
          (void)!write(open[i].first, answer.data(), answer.size());
        }
        close(open[i].first);
        // The next connection moves into slot i, so the loop continues without advancing;
        // incrementing here would skip it.
        open.erase(open.begin() + long(i));
        continue;
      }
      ++i;
    }
  }
};

// Two services with the same variables, so a test can show that subscriptions belong to one
// service and not to the client as a whole. The handlers are called directly, while the NOTIFY
// traffic goes over real sockets.
struct GenaFixture : ::testing::Test {
  upnp::UpnpService svc{"urn:schemas-upnp-org:service:Test:1"};
  upnp::UpnpService other{"urn:schemas-upnp-org:service:Other:1"};
  // Not owned. These point at subscribers local to the test body, which are gone by the time
  // TearDown() runs, so nothing may pump after the body ends.
  std::vector<Subscriber*> subs;

  // Each variable stands for one case of choosing what to send: Alpha is a plain evented value,
  // Beta needs XML escaping, Quiet has a value but is not evented, and Empty is evented but has no
  // value.
  void SetUp() override {
    for (upnp::UpnpService* s : {&svc, &other}) {
      StateVariable a(upnp::VAR_UI4, true);
      upnp::setConstantValue(a, "1");
      upnp::addStateVariable(*s, "Alpha", a);
      StateVariable b(upnp::VAR_STRING, true);
      upnp::setConstantValue(b, "x<y>&z");
      upnp::addStateVariable(*s, "Beta", b);
      StateVariable quiet(upnp::VAR_STRING, false);
      upnp::setConstantValue(quiet, "q");
      upnp::addStateVariable(*s, "Quiet", quiet);
      upnp::addStateVariable(*s, "Empty", StateVariable(upnp::VAR_STRING, true));  // evented, no value
    }
  }
  // Also runs after a test that has already ended the subscriptions of svc, so endSubscriptions()
  // has to accept a service whose gena pointer is null.
  void TearDown() override {
    upnp::endSubscriptions(svc);
    upnp::endSubscriptions(other);
  }

  // Hands the request to the handler without a socket. The client address is in host order and is
  // what the callback's host is checked against. Any method other than SUBSCRIBE goes to the
  // unsubscribe handler, and a null s means svc.
  HttpMessage request(const char* method, uint32_t client, std::vector<std::pair<const char*, std::string>> headers,
                      upnp::UpnpService* s = nullptr) {
    HttpMessage req;
    req.startLine = string(method) + " /upnp/event/x/test HTTP/1.1";
    for (auto& h : headers) upnp::addHeader(req, h.first, string(h.second.c_str()));
    // Lives only for this call, so a function the handler leaves in afterResponse has to be run
    // before returning or it is lost.
    upnp::HttpConnection conn;
    conn.clientAddress = client;
    HttpMessage resp;
    if (std::string(method) == "SUBSCRIBE") {
      upnp::handleSubscribe(resp, s ? *s : svc, conn, req);
      // as the HTTP server does once the answer is written
      if (conn.afterResponse) conn.afterResponse(true);
    } else {
      upnp::handleUnsubscribe(resp, s ? *s : svc, conn, req);
    }
    return resp;
  }
  // Sends from the subscriber's own address, so callback and client agree. Tests that need them to
  // differ call request() directly. A null timeout leaves the header out altogether.
  HttpMessage subscribe(const Subscriber& sub, const char* timeout = nullptr, upnp::UpnpService* s = nullptr) {
    std::vector<std::pair<const char*, std::string>> h = {{"NT", "upnp:event"}, {"CALLBACK", sub.callback()}};
    if (timeout) h.push_back({"TIMEOUT", timeout});
    return request("SUBSCRIBE", sub.address, h, s);
  }
  // Each round runs the loop, then the subscribers, then the condition. A subscriber records a
  // NOTIFY before the service has read the answer, so conditions usually ask for inFlight() as
  // well as the number received; otherwise a delivery could still be open when the test goes on.
  bool pumpUntil(std::function<bool()> cond, int ms = 5000) {
    return testsupport::waitFor(
        [&] {
          zl::getRunner()->runOnce(0);
          for (Subscriber* s : subs) s->pump();
          return cond();
        },
        ms);
  }
  // A null gena, as endSubscriptions() leaves it, counts as nothing in flight.
  unsigned inFlight(upnp::UpnpService& s) { return s.gena ? unsigned(s.gena->deliveries.size()) : 0; }
  unsigned subscriptions(upnp::UpnpService& s) { return s.gena ? unsigned(s.gena->subscriptions.size()) : 0; }
};

// The version and its blank take 9 characters, so the code starts at index 9: "HTTP/1.1 412 ..."
// gives 412. A shorter line gives 0, which equals no status a test expects.
unsigned status(const HttpMessage& m) { return m.startLine.size() > 9 ? unsigned(atoi(m.startLine.c_str() + 9)) : 0; }

TEST(GenaParsing, CallbackUrlsAndTimeouts) {
  struct Cb {
    const char* header;
    bool ok;
    const char* host;
    unsigned port;
    const char* path;
  } cbs[] = {
      {"<http://10.0.0.5:49152/evt>", true, "10.0.0.5", 49152, "/evt"},
      {"<http://10.0.0.5/evt>", true, "10.0.0.5", 80, "/evt"},
      {"<http://10.0.0.5:8080/a/b?c=d><http://10.0.0.6/x>", true, "10.0.0.5", 8080, "/a/b?c=d"},
      {"<http://lan-host.example/>", true, "lan-host.example", 80, "/"},
      {"http://10.0.0.5/evt", false, "", 0, ""},
      {"<https://10.0.0.5/evt>", false, "", 0, ""},
      {"<HTTP://10.0.0.5/evt>", false, "", 0, ""},
      {"<http://10.0.0.5>", false, "", 0, ""},
      {"<http:///evt>", false, "", 0, ""},
      {"<http://:80/evt>", false, "", 0, ""},
      {"<http://10.0.0.5:0/evt>", false, "", 0, ""},
      {"<http://10.0.0.5:65536/evt>", false, "", 0, ""},
      {"<http://10.0.0.5:99999999999/evt>", false, "", 0, ""},
      {"<http://10.0.0.5:8o/evt>", false, "", 0, ""},
      {"<http://10.0.0.5:/evt>", false, "", 0, ""},
      {"<http://10.0.0.5/e vt>", false, "", 0, ""},            // a blank would split the NOTIFY line
      {"<http://10.0.0.5/evt\nHost: x>", false, "", 0, ""},     // as would a line end
      {"<http://10.0.0.5/evt", false, "", 0, ""},
      {"<>", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  // The accepted rows show that a missing port means 80 and that the first of several URLs is
  // used. The rejected ones pin the limits: a lower-case http scheme, a non-empty host, a port
  // from 1 to 65535 in digits only, and a path. Their other fields are placeholders and are not
  // compared.
  for (const Cb& c : cbs) {
    upnp::CallbackUrl u;
    ASSERT_EQ(upnp::parseCallback(c.header, &u), c.ok) << c.header;
    if (!c.ok) continue;
    EXPECT_EQ(str(u.host), c.host) << c.header;
    EXPECT_EQ(u.port, c.port) << c.header;
    EXPECT_EQ(str(u.path), c.path) << c.header;
  }
  struct To {
    const char* header;
    unsigned granted;
  } tos[] = {{"", 1800},           {"Second-300", 1800},     {"Second-1800", 1800}, {"Second-4000", 4000},
             {"Second-86400", 86400}, {"Second-100000", 86400}, {"Second-infinite", 86400},
             {"Second-99999999999999", 86400}, {"second-4000", 1800}, {"Second-abc", 1800}, {"4000", 1800}};
  // Parsing and limiting are tested as one chain. The grant stays between 1800 and 86400 seconds:
  // 300 is raised to 1800, 4000 is kept and 100000 is cut to 86400. A header that cannot be read
  // gets the minimum, while "infinite" and a number too large to hold get the maximum.
  for (const To& t : tos) EXPECT_EQ(upnp::grantedTimeout(upnp::requestedTimeout(t.header)), t.granted) << t.header;
  // sids: "uuid:" and a version-4 UUID, different each time
  auto isV4 = [](const std::string& sid) {
    // In this pattern x is a lower-case hex digit and Y is one of 8, 9, a or b; every other
    // character, the 4 included, has to match as it stands.
    const std::string form = "uuid:xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx";
    if (sid.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
      char f = form[i], c = sid[i];
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (f == 'x' ? !hex : f == 'Y' ? std::string("89ab").find(c) == std::string::npos : c != f) return false;
    }
    return true;
  };
  std::string a = str(upnp::makeSid()), b = str(upnp::makeSid());
  EXPECT_TRUE(isV4(a)) << a;
  EXPECT_TRUE(isV4(b)) << b;
  EXPECT_NE(a, b);
}

// Follows one subscription through its whole life. The sequence numbers carry the proof from step
// to step: an event sent where none belongs would shift every later SEQ.
TEST_F(GenaFixture, InitialEventChangesRenewalAndUnsubscribe) {
  Subscriber s(1);
  subs.push_back(&s);
  HttpMessage r = subscribe(s, "Second-300");
  ASSERT_EQ(status(r), 200u);
  std::string sid = str(r.headerValue("SID"));
  // The 300 seconds asked for are below the minimum, so 1800 are granted.
  EXPECT_EQ(str(r.headerValue("TIMEOUT")), "Second-1800");
  EXPECT_TRUE(r.hasHeader("DATE") && r.hasHeader("SERVER"));
  ASSERT_TRUE(pumpUntil([&] { return s.got.size() == 1 && inFlight(svc) == 0; }));
  const Notify& first = s.got[0];
  EXPECT_EQ(first.path, "/evt");
  EXPECT_EQ(first.host, "127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(first.nt, "upnp:event");
  EXPECT_EQ(first.nts, "upnp:propchange");
  EXPECT_EQ(first.sid, sid);
  EXPECT_EQ(first.seq, "0");
  // every evented variable with a value, in name order, values escaped
  EXPECT_NE(first.body.find("<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"), std::string::npos);
  size_t alpha = first.body.find("<Alpha>1</Alpha>"), beta = first.body.find("<Beta>x&lt;y&gt;&amp;z</Beta>");
  EXPECT_NE(alpha, std::string::npos) << first.body;
  EXPECT_NE(beta, std::string::npos) << first.body;
  EXPECT_LT(alpha, beta);
  EXPECT_EQ(first.body.find("Quiet"), std::string::npos);
  EXPECT_EQ(first.body.find("Empty"), std::string::npos);

  // a change is sent alone, the same value and an unevented variable are not
  upnp::setVariableValue(svc, "Beta", "x<y>&z");
  upnp::setVariableValue(svc, "Quiet", "new");
  upnp::setVariableValue(svc, "NoSuchVariable", "1");
  // Checked before the loop runs again, so a delivery started by one of the three calls would
  // still be counted.
  EXPECT_EQ(inFlight(svc), 0u);
  upnp::setVariableValue(svc, "Alpha", "2");
  ASSERT_TRUE(pumpUntil([&] { return s.got.size() == 2 && inFlight(svc) == 0; }));
  // SEQ 1 follows the initial 0 directly, so the three calls above used up no number.
  EXPECT_EQ(s.got[1].seq, "1");
  EXPECT_NE(s.got[1].body.find("<Alpha>2</Alpha>"), std::string::npos);
  EXPECT_EQ(s.got[1].body.find("Beta"), std::string::npos);

  // a renewal sends nothing and keeps the sequence
  r = request("SUBSCRIBE", s.address, {{"SID", sid}, {"TIMEOUT", "Second-100000"}});
  // With a SID and neither NT nor CALLBACK, SUBSCRIBE renews instead of creating. The same sid
  // comes back, with a newly computed timeout.
  EXPECT_EQ(status(r), 200u);
  EXPECT_EQ(str(r.headerValue("SID")), sid);
  EXPECT_EQ(str(r.headerValue("TIMEOUT")), "Second-86400");
  EXPECT_EQ(inFlight(svc), 0u);
  upnp::setVariableValue(svc, "Alpha", "3");
  ASSERT_TRUE(pumpUntil([&] { return s.got.size() == 3 && inFlight(svc) == 0; }));
  EXPECT_EQ(s.got[2].seq, "2");

  // unknown sids, then the real unsubscribe; afterwards nothing is sent
  EXPECT_EQ(status(request("SUBSCRIBE", s.address, {{"SID", "uuid:nope"}})), 412u);
  EXPECT_EQ(status(request("UNSUBSCRIBE", s.address, {{"SID", "uuid:nope"}})), 412u);
  EXPECT_EQ(status(request("UNSUBSCRIBE", s.address, {{"SID", sid}})), 200u);
  // The first UNSUBSCRIBE removed the sid, so repeating it gets the same answer as a sid that
  // never existed.
  EXPECT_EQ(status(request("UNSUBSCRIBE", s.address, {{"SID", sid}})), 412u);
  upnp::setVariableValue(svc, "Alpha", "4");
  EXPECT_EQ(inFlight(svc), 0u);
}

TEST_F(GenaFixture, HostileSubscriptionsAre412AndMakeNothing) {
  Subscriber s(1);
  // The callbacks written out below use the port of a real listener, so a refusal cannot be put
  // down to an unreachable port.
  char port[16];
  snprintf(port, sizeof port, "%u", s.port);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> headers;
  } cases[] = {
      {"another host's address", {{"NT", "upnp:event"}, {"CALLBACK", std::string("<http://127.0.0.2:") + port + "/evt>"}}},
      {"the router itself", {{"NT", "upnp:event"}, {"CALLBACK", std::string("<http://0.0.0.0:") + port + "/evt>"}}},
      {"https", {{"NT", "upnp:event"}, {"CALLBACK", std::string("<https://127.0.0.1:") + port + "/evt>"}}},
      {"no angle brackets", {{"NT", "upnp:event"}, {"CALLBACK", std::string("http://127.0.0.1:") + port + "/evt"}}},
      {"no path", {{"NT", "upnp:event"}, {"CALLBACK", std::string("<http://127.0.0.1:") + port + ">"}}},
      {"line end in the path", {{"NT", "upnp:event"}, {"CALLBACK", std::string("<http://127.0.0.1:") + port + "/e\nX: y>"}}},
      {"no callback", {{"NT", "upnp:event"}}},
      {"wrong NT", {{"NT", "upnp:propchange"}, {"CALLBACK", s.callback()}}},
      {"empty NT", {{"NT", ""}, {"CALLBACK", s.callback()}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status(request("SUBSCRIBE", s.address, c.headers)), 412u) << c.what;
    EXPECT_EQ(subscriptions(svc), 0u) << c.what;
    EXPECT_EQ(inFlight(svc), 0u) << c.what;
  }
}

TEST_F(GenaFixture, OneSubscriptionPerAddressAndAtMostAHundred) {
  Subscriber s(1);
  Subscriber t(1);  // the same host on another port
  subs = {&s};
  ASSERT_EQ(status(subscribe(s)), 200u);
  // The limit goes by address, not by callback URL, so another port on the same host is refused.
  // The next line shows that it applies per service.
  EXPECT_EQ(status(subscribe(t)), 412u);
  EXPECT_EQ(status(subscribe(s, nullptr, &other)), 200u);
  // 127.0.0.2 .. 127.0.0.100 fill the table (nobody listens: their
  // deliveries fail at once), 127.0.0.101 finds it full
  for (unsigned n = 2; n <= 101; ++n) {
    std::string cb = "<http://127.0.0." + std::to_string(n) + ":9/evt>";
    HttpMessage r = request("SUBSCRIBE", 0x7f000000 | n, {{"NT", "upnp:event"}, {"CALLBACK", cb}});
    EXPECT_EQ(status(r), n <= 100 ? 200u : 500u) << n;
  }
  EXPECT_EQ(subscriptions(svc), 100u);
  ASSERT_TRUE(pumpUntil([&] { return inFlight(svc) == 0 && inFlight(other) == 0; }));
  EXPECT_EQ(subscriptions(svc), 100u) << "failed deliveries keep their subscriptions";
}

TEST_F(GenaFixture, SequenceWrapsToOne) {
  Subscriber s(1);
  subs.push_back(&s);
  ASSERT_EQ(status(subscribe(s)), 200u);
  ASSERT_TRUE(pumpUntil([&] { return s.got.size() == 1 && inFlight(svc) == 0; }));
  // The initial event is out, and this is the only subscription, so begin() is the one for s. The
  // value set here is the number the next event carries.
  svc.gena->subscriptions.begin()->second->eventKey = 0xffffffffu;
  upnp::setVariableValue(svc, "Alpha", "7");
  ASSERT_TRUE(pumpUntil([&] { return s.got.size() == 2 && inFlight(svc) == 0; }));
  upnp::setVariableValue(svc, "Alpha", "8");
  ASSERT_TRUE(pumpUntil([&] { return s.got.size() == 3 && inFlight(svc) == 0; }));
  EXPECT_EQ(s.got[1].seq, "4294967295");
  // After the largest 32-bit number comes 1, not 0, because 0 marks the initial event of a
  // subscription.
  EXPECT_EQ(s.got[2].seq, "1");
}

TEST_F(GenaFixture, ASilentSubscriberHoldsNobodyUp) {
  // one subscriber accepts but never reads (with a small receive buffer, so
  // a large event does not fit), another answers 412
  Subscriber silent(1, 2048);
  silent.silent = true;
  Subscriber refusing(2);
  refusing.status = 412;
  subs = {&silent, &refusing};
  ASSERT_EQ(status(subscribe(silent)), 200u);
  ASSERT_EQ(status(subscribe(refusing)), 200u);
  // Two initial events were started. The one answered with 412 has finished, and the one left in
  // flight belongs to the silent subscriber.
  ASSERT_TRUE(pumpUntil([&] { return refusing.got.size() == 1 && inFlight(svc) == 1; }));
  // Far larger than the 2048 bytes asked for as the receive buffer, so part of the event should
  // stay queued in the service.
  std::string big(60000, 'v');
  upnp::setVariableValue(svc, "Beta", string(big.c_str()));
  // Both of the silent subscriber's deliveries are now open, yet the other one received its second
  // event in full.
  ASSERT_TRUE(pumpUntil([&] { return refusing.got.size() == 2 && inFlight(svc) == 2; }));
  EXPECT_NE(refusing.got[1].body.find(big), std::string::npos);
  // the silent one's deliveries wait (at most 30 s each); the refusing one
  // keeps its subscription
  EXPECT_EQ(subscriptions(svc), 2u);
  // The two flags differ in kind: every delivery must have its timer running, but a single one
  // with unsent output is enough, since the small initial event may have gone out whole.
  bool armed = true, stuck = false;
  for (auto& d : svc.gena->deliveries) {
    armed = armed && d.second->timer.armed();
    stuck = stuck || !d.second->output.empty();
  }
  EXPECT_TRUE(armed);
  EXPECT_TRUE(stuck) << "the large event should not fit the silent subscriber's buffers";
  // ending the service's subscriptions frees what is in flight
  upnp::endSubscriptions(svc);
  EXPECT_EQ(svc.gena, nullptr);
  // Changing a variable has to work with no gena object at all, and must not start a delivery.
  upnp::setVariableValue(svc, "Alpha", "9");
  EXPECT_EQ(inFlight(svc), 0u);
}

}  // namespace
