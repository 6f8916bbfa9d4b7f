// What upstream replies leave in the cache and what clients get back, end to
// end: the real program, scripted dnspython upstreams in the peer namespace,
// dig and kdig as clients.
#include <gtest/gtest.h>

#include <algorithm>

#include "services/resolver/tests/peer_fixture.h"

namespace {

const char* const kFwdServer = netns::PeerNetns::kPeer6;

class ReplyTest : public qtest::DnsPeerTest {
 protected:
  void TearDown() override {
    second_.stop();
    if (!HasFailure()) unlink(secondLog_.c_str());
    qtest::DnsPeerTest::TearDown();
  }
  // A second scripted upstream on the peer's IPv6 address.
  bool startSecond(const char* mode) {
    secondLog_ = peerLog_ + ".2";
    std::string script = std::string(OMB_SOURCE_DIR) + "/services/resolver/tests/peers/scripted_upstream.py";
    second_ = peer_.run({qtest::kPython, script, kFwdServer, mode}, secondLog_);
    return waitUpstream(kFwdServer, secondLog_);
  }
  unsigned secondQueries(const std::string& what) { return unsigned(svc::count(qtest::readFile(secondLog_), what)); }
  // A forwarding entry for fwd.ok.test and its subdomains to the second upstream.
  std::vector<std::string> fwdEntry() {
    return {"14,3", "add", "str:1=fwd.ok.test", "u32:23=65280", std::string("ip6:33=") + kFwdServer, "bool:35=true"};
  }
  std::string dig(const std::string& args) {
    return qtest::run(dig_ + " @127.0.0.1 +time=5 +tries=1 " + args + " 2>&1");
  }
  // Records in the answer section of a `+noall +answer` output.
  static unsigned answerLines(const std::string& out) {
    unsigned n = 0;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
      if (!l.empty() && l[0] != ';') ++n;
    return n;
  }

  netns::Process second_;
  std::string secondLog_;
};

// Authority and additional records fill those sections of later replies
// but never answer a question: neither the glue of an NS record for an
// ancestor, nor an address for the ancestor itself, nor the address of an
// MX exchange.
TEST_F(ReplyTest, AuthorityAndAdditionalRecordsNeverAnswer) {
  ASSERT_TRUE(startScripted("glue")) << "python3-dnspython missing or upstream did not start";
  startServer({netns::PeerNetns::kPeer4});
  EXPECT_EQ(ask("www.glue.ok.test"), "NOERROR 10.1.1.1");
  EXPECT_EQ(ask("mail.glue.ok.test", "MX"), "NOERROR 10 mx.example.");
  // Served from the cache, with the sections the records came in.
  std::string again = dig("+noall +answer +authority +additional www.glue.ok.test A");
  EXPECT_NE(again.find("NS\tvictim.example."), std::string::npos) << again;
  EXPECT_NE(again.find("A\t6.6.6.6"), std::string::npos) << again;
  EXPECT_EQ(peerQueries("udp www.glue.ok.test"), 1u);
  for (const char* name : {"victim.example", "ok.test", "mx.example"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ask(name), "NOERROR 10.1.1.1");
    EXPECT_EQ(peerQueries(std::string("udp ") + name + "."), 1u);
  }
}

// A forwarding entry's server speaks for the entry's names only: an answer
// that leads out of them is passed to the client but not kept, so the name
// it led to is asked of the usual server.
TEST_F(ReplyTest, ForwardingServerRecordsOutsideItsDomainAreNotKept) {
  ASSERT_TRUE(startScripted("normal")) << "python3-dnspython missing or upstream did not start";
  ASSERT_TRUE(startSecond("wander"));
  startServer({netns::PeerNetns::kPeer4}, 400, 3000, {fwdEntry()});
  EXPECT_EQ(ask("www.fwd.ok.test"), "NOERROR victim.example. 6.6.6.6");
  EXPECT_EQ(secondQueries("udp www.fwd.ok.test."), 1u);
  EXPECT_EQ(ask("victim.example"), "NOERROR 10.1.1.1");
  EXPECT_EQ(peerQueries("udp victim.example."), 1u);
  EXPECT_EQ(secondQueries("victim.example"), 0u);
}

// ... and the usual servers do not speak for a forwarding entry's names.
TEST_F(ReplyTest, OtherServersRecordsForAForwardedDomainAreNotKept) {
  ASSERT_TRUE(startScripted("intofwd")) << "python3-dnspython missing or upstream did not start";
  ASSERT_TRUE(startSecond("normal"));
  startServer({netns::PeerNetns::kPeer4}, 400, 3000, {fwdEntry()});
  EXPECT_EQ(ask("x.test"), "NOERROR www.fwd.ok.test. 6.6.6.6");
  EXPECT_EQ(ask("www.fwd.ok.test"), "NOERROR 10.1.1.1");
  EXPECT_EQ(secondQueries("udp www.fwd.ok.test."), 1u);
}

// A record set larger than the cache keeps of one name and type reaches the
// client whole (over TCP after a cut UDP reply), with and without EDNS, and
// again on the next query.
TEST_F(ReplyTest, LargeRecordSetsArriveWhole) {
  std::string kdig = netns::findProgram("kdig");
  ASSERT_TRUE(startScripted("big")) << "python3-dnspython missing or upstream did not start";
  startServer({netns::PeerNetns::kPeer4});
  for (const char* type : {"TXT", "MX"}) {
    SCOPED_TRACE(type);
    std::string name = std::string("set.") + type + ".ok.test";
    EXPECT_EQ(answerLines(dig("+noall +answer " + name + " " + type)), 40u);
    EXPECT_EQ(answerLines(dig("+noedns +noall +answer " + name + " " + type)), 40u);
    if (!kdig.empty()) {
      std::string out = qtest::run(kdig + " @127.0.0.1 +time=5 +retry=0 +noall +answer " + name + " " + type + " 2>&1");
      EXPECT_EQ(answerLines(out), 40u) << out;
    }
  }
}

// The same on the DNS-over-HTTPS path, whose answers the cache keeps as well.
TEST_F(ReplyTest, LargeRecordSetsArriveWholeOverDoh) {
  ASSERT_TRUE(env_.startPeer(8053)) << "python3 with dnspython needed";
  startServer({"10.53.0.9"}, 400, 3000, {{"14,2", "set", "str:16=http://127.0.0.1:8053/dns-query"}});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answerLines(dig("+noall +answer set.example TXT")), 40u);
    EXPECT_EQ(answerLines(dig("+noedns +noall +answer set.example TXT")), 40u);
  }
}

// An OPT record belongs to one hop: the DNS-over-HTTPS server's does not
// reach the client, which gets one of the service's own exactly when its
// query had one.
TEST_F(ReplyTest, UpstreamOptRecordIsNotPassedOn) {
  ASSERT_TRUE(env_.startPeer(8053)) << "python3 with dnspython needed";
  startServer({"10.53.0.9"}, 400, 3000, {{"14,2", "set", "str:16=http://127.0.0.1:8053/dns-query"}});
  std::string plain = dig("+noedns opt1.example A");
  EXPECT_NE(plain.find("status: NOERROR"), std::string::npos) << plain;
  EXPECT_EQ(svc::count(plain, "OPT PSEUDOSECTION"), 0) << plain;
  std::string edns = dig("opt2.example A");
  EXPECT_NE(edns.find("status: NOERROR"), std::string::npos) << edns;
  EXPECT_EQ(svc::count(edns, "OPT PSEUDOSECTION"), 1) << edns;
  EXPECT_EQ(svc::count(edns, "udp: 1400"), 0) << edns;  // the server's offer
}

struct UdpSize {
  unsigned msgSize = 0;  // "MSG SIZE  rcvd:"
  bool tc = false;
  bool opt = false;
  unsigned answers = 0;
};

UdpSize parseDig(const std::string& out) {
  UdpSize s;
  size_t p = out.find("MSG SIZE  rcvd: ");
  if (p != std::string::npos) s.msgSize = unsigned(std::stoul(out.substr(p + 16)));
  p = out.find(";; flags:");
  if (p != std::string::npos) {
    std::string flags = out.substr(p, out.find(';', p + 9) - p);
    s.tc = flags.find(" tc") != std::string::npos;
  }
  s.opt = out.find("OPT PSEUDOSECTION") != std::string::npos;
  p = out.find("ANSWER: ");
  if (p != std::string::npos) s.answers = unsigned(std::stoul(out.substr(p + 8)));
  return s;
}

// The UDP reply fits the client: 512 bytes without EDNS, else the size it
// offers (512 at least) and never more than the max-UDP setting; a cut reply
// has TC set, and an EDNS client's reply carries an OPT record, cut or not.
TEST_F(ReplyTest, UdpRepliesFitTheClient) {
  ASSERT_TRUE(startScripted("big")) << "python3-dnspython missing or upstream did not start";
  startServer({netns::PeerNetns::kPeer4});
  struct Case {
    const char* digArgs;
    unsigned maxUdp;
    unsigned limit;
    bool cut;
    bool opt;
  } cases[] = {
      {"+noedns", 4096, 512, true, false},
      {"+bufsize=1232", 4096, 1232, true, true},
      {"+bufsize=100", 4096, 512, true, true},
      {"+bufsize=4096", 4096, 4096, false, true},
      {"+bufsize=1232", 800, 800, true, true},
      {"+noedns", 400, 400, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digArgs) + " max-udp " + std::to_string(c.maxUdp));
    int st = -1;
    env_.zcon({"14,2", "set", "u32:9=" + std::to_string(c.maxUdp)}, &st);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(qtest::waitForPort("127.0.0.1", AF_INET));
    UdpSize s = parseDig(dig(std::string(c.digArgs) + " +ignore big.ok.test TXT"));
    EXPECT_GT(s.msgSize, 0u);
    EXPECT_LE(s.msgSize, c.limit);
    EXPECT_EQ(s.tc, c.cut);
    EXPECT_EQ(s.opt, c.opt);
    if (c.cut) {
      EXPECT_LT(s.answers, 40u);
    } else {
      EXPECT_EQ(s.answers, 40u);
    }
  }
  // Without +ignore dig takes the cut reply as a sign to ask over TCP.
  UdpSize tcp = parseDig(dig("+noedns big.ok.test TXT"));
  EXPECT_EQ(tcp.answers, 40u);
  EXPECT_FALSE(tcp.tc);
}

}  // namespace
