// Our advertisements and receive checks against keepalived on the other end
// of a veth pair, through the real sockets: keepalived hearing our higher
// priority stays backup (so it accepted our packets), and once we fall
// silent it takes over and its advertisements pass our checks.
#include <gtest/gtest.h>
#include <poll.h>
#include <net/if.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "services/resolver/tests/netns.h"
#include "services/vrrp/advert.h"
#include "services/vrrp/ah_replay.h"
#include "services/vrrp/vrrp_socket.h"

using namespace vrrp;

namespace {

unsigned ip4(const char* s) {
  IPAddr a{};
  EXPECT_TRUE(a.fromStr(s, unsigned(strlen(s))));
  return a.addr;
}

struct Case {
  const char* name;
  unsigned version;
  unsigned auth;
  const char* password;
};

class Keepalived : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    if (netns::findProgram("keepalived").empty()) GTEST_SKIP() << "keepalived is not installed";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    char d[] = "/tmp/vrrp_kaXXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    dir_ = d;
  }
  void TearDown() override {
    ka_.stop();
    if (!dir_.empty() && !HasFailure()) (void)system(("rm -rf " + dir_).c_str());
  }

  void startKeepalived(const Case& c) {
    std::string conf = dir_ + "/keepalived.conf";
    std::ofstream f(conf);
    f << "global_defs {\n  enable_script_security\n  vrrp_version " << c.version << "\n}\n"
      << "vrrp_instance V {\n  interface dnsv1\n  state BACKUP\n  virtual_router_id 7\n  priority 100\n"
      << "  advert_int 1\n  nopreempt\n  virtual_ipaddress {\n    10.53.0.100/24\n    10.53.0.200/24\n  }\n";
    if (c.auth) {
      f << "  authentication {\n    auth_type " << (c.auth == 1 ? "PASS" : "AH") << "\n    auth_pass " << c.password
        << "\n  }\n";
    }
    f << "}\n";
    f.close();
    ka_ = peer_.run({netns::findProgram("keepalived"), "-n", "-l", "-D", "-P", "-f", conf, "-p", dir_ + "/ka.pid",
                     "-r", dir_ + "/vrrp.pid"},
                    dir_ + "/keepalived.log");
  }

  netns::PeerNetns peer_;
  netns::Process ka_;
  std::string dir_;
};

}  // namespace

TEST_P(Keepalived, BothWays) {
  const Case& c = GetParam();
  AdvertParams p;
  p.version = c.version;
  p.vrid = 7;
  p.interval = 100;
  p.auth = c.auth;
  memcpy(p.key, c.password, strlen(c.password));
  p.mac = MacAddr{{0, 0, 0x5e, 0, 1, 7}};
  p.primary = ip4(netns::PeerNetns::kLocal4);
  p.vaddrs = {ip4("10.53.0.100"), ip4("10.53.0.200")};
  int ifindex = int(if_nametoindex("dnsv0"));
  ASSERT_GT(ifindex, 0);
  p.devIndex = ifindex;

  int fd = openSocket4("test: ", "dnsv0", ifindex, p.primary, p.auth);
  ASSERT_GE(fd, 0);
  startKeepalived(c);

  AhReplay replay;
  replay.setSilence(1000);
  int accepted = 0, others = 0;
  uint32_t lastSeq = 0;
  std::string problems;
  auto drain = [&](int ms) {
    pollfd pfd{fd, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (poll(&pfd, 1, 50) <= 0) continue;
      unsigned char buf[kReadMax];
      size_t n = read4(fd, buf);
      RecvResult r = receiveV4(p, buf, n, &replay, 0);
      if (r.verdict == Verdict::Accept && r.sender == ip4(netns::PeerNetns::kPeer4)) {
        ++accepted;
        EXPECT_EQ(r.priority, 100u);
        if (c.auth == 2) {
          EXPECT_GT(r.ahSeq, lastSeq);
          lastSeq = r.ahSeq;
        }
      } else if (r.verdict != Verdict::Drop) {
        ++others;
        problems += std::string(r.detail.c_str()) + " " + r.text.c_str() + "\n";
      }
    }
  };

  // We advertise priority 200 every second for 8 s: keepalived, which would
  // become master after about 3.6 s of silence, stays backup and sends nothing.
  uint32_t seq = 0;
  for (int i = 0; i < 8; ++i) {
    vector<unsigned char> frame;
    ASSERT_TRUE(composeAdvert(p, 200, ++seq, frame));
    ASSERT_TRUE(sendLinkFrame(ifindex, frame.data() + 4, frame.size() - 4));
    drain(1000);
  }
  EXPECT_EQ(accepted, 0) << "keepalived took over while we advertised; log in " << dir_;
  EXPECT_EQ(others, 0) << problems;

  // Silent, we hear keepalived take over and accept each of its advertisements.
  drain(8000);
  EXPECT_GE(accepted, 2) << "log in " << dir_;
  EXPECT_EQ(others, 0) << problems;
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Versions, Keepalived,
                         ::testing::Values(Case{"v2", 2, 0, ""}, Case{"v2pass", 2, 1, "abc"},
                                           Case{"v2ah", 2, 2, "secret88"}, Case{"v3", 3, 0, ""}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
