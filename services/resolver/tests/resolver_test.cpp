// The request resolver end to end: joining clients, repeated queries, block
// lists, cached name errors and forwarding entries, with a scripted upstream
// in a second network namespace.
#include <gtest/gtest.h>

#include "services/resolver/tests/peer_fixture.h"

namespace {

class ResolverTest : public qtest::DnsPeerTest {};

int udpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  return fd;
}

std::vector<DnsMessage> collect(int fd, int timeoutMs) {
  std::vector<DnsMessage> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    unsigned char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    DnsMessage m;
    if (n > 0 && parseMessage(buf, unsigned(n), m)) out.push_back(m);
  }
  return out;
}

// Two clients asking one question in flight share one upstream query; each
// gets the answer under its own id (and its own spelling of the name). A
// client repeating its query before the answer is ignored.
TEST_F(ResolverTest, ClientsJoinRequestInFlight) {
  ASSERT_TRUE(startScripted("slow")) << "python3-dnspython missing or upstream did not start";
  startServer({netns::PeerNetns::kPeer4});
  int a = udpSocket(), b = udpSocket();
  std::vector<unsigned char> qa = qtest::query("shared.ok.test", 1, 0x1111);
  std::vector<unsigned char> qb = qtest::query("SHARED.ok.test", 1, 0x2222);
  send(a, qa.data(), qa.size(), 0);
  send(a, qa.data(), qa.size(), 0);  // same client, same id: ignored
  send(b, qb.data(), qb.size(), 0);
  std::vector<DnsMessage> ra = collect(a, 1200), rb = collect(b, 100);
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(ra[0].id(), 0x1111);
  EXPECT_EQ(rb[0].id(), 0x2222);
  ASSERT_EQ(rb[0].questions.size(), 1u);
  EXPECT_EQ(nameToText(rb[0].questions[0].name), "SHARED.ok.test.");
  for (const DnsMessage* m : {&ra[0], &rb[0]}) {
    ASSERT_EQ(m->answer.size(), 1u);
    EXPECT_EQ(m->answer[0].a().str(), "10.1.1.1");
  }
  EXPECT_EQ(peerQueries("udp shared.ok.test") + peerQueries("udp SHARED.ok.test"), 1u);
  close(a);
  close(b);
}

TEST_F(ResolverTest, BlockedNamesAnswerAddressZeroOnlyForAddressTypes) {
  ASSERT_TRUE(startScripted("normal")) << "python3-dnspython missing or upstream did not start";
  netns::runWait({"/bin/mkdir", "-p", env_.root + "/flash/rw/disk"});
  svc::writeText(env_.root + "/flash/rw/disk/ads.txt", "0.0.0.0 ads.ok.test\n");
  startServer({netns::PeerNetns::kPeer4}, 400, 3000, {{"14,5", "add", "str:1=ads.txt"}});
  ASSERT_TRUE(svc::waitFor([&] { return env_.log().find("name import done") != std::string::npos; }));
  std::string out = qtest::run(dig_ + " @127.0.0.1 +time=3 +tries=1 +noall +answer ads.ok.test A");
  EXPECT_NE(out.find("2\tIN\tA\t0.0.0.0"), std::string::npos) << out;
  out = qtest::run(dig_ + " @127.0.0.1 +time=3 +tries=1 +noall +answer ADS.ok.test AAAA");
  EXPECT_NE(out.find("2\tIN\tAAAA\t::"), std::string::npos) << out;
  EXPECT_EQ(peerQueries("ads.ok.test") + peerQueries("ADS.ok.test"), 0u);
  ask("ads.ok.test", "MX");  // resolved normally
  EXPECT_EQ(peerQueries("udp ads.ok.test"), 1u);
  std::string lists = env_.zcon({"14,5", "getall"});
  EXPECT_NE(lists.find("0x4 u32 = 2"), std::string::npos) << lists;  // two blocked answers
}

TEST_F(ResolverTest, NameUnderCachedNameErrorNeedsNoUpstream) {
  ASSERT_TRUE(startScripted("nxdomain")) << "python3-dnspython missing or upstream did not start";
  startServer({netns::PeerNetns::kPeer4});
  EXPECT_EQ(ask("gone.ok.test"), "NXDOMAIN");
  EXPECT_EQ(ask("www.gone.ok.test"), "NXDOMAIN");
  EXPECT_EQ(ask("GONE.ok.test"), "NXDOMAIN");
  EXPECT_EQ(peerQueries("gone.ok.test") + peerQueries("GONE.ok.test"), 1u);
}

// A forwarding entry (matching subdomains, in any case) sends its names to
// its own server, here the only one that answers, also when a DNS-over-HTTPS
// URL is set; other names take the DNS-over-HTTPS path (nothing listens
// there: server failure).
TEST_F(ResolverTest, ForwardingEntryFixesTheServer) {
  ASSERT_TRUE(startScripted("normal")) << "python3-dnspython missing or upstream did not start";
  startServer({"10.53.0.9"}, 300, 2000,
              {{"14,3", "add", "str:1=Fwd.ok.test", "u32:23=65280", std::string("ip:32=") + netns::PeerNetns::kPeer4,
                "bool:35=true"},
               {"14,2", "set", "str:16=http://127.0.0.1:1/dns-query"}});
  EXPECT_EQ(ask("www.fwd.ok.test"), "NOERROR 10.1.1.1");
  EXPECT_EQ(ask("elsewhere.test"), "SERVFAIL");
  EXPECT_EQ(peerQueries("elsewhere.test"), 0u);
}

}  // namespace
