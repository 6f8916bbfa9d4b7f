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
#include <functional>
#include <string>
#include <thread>

#include "tests/support/netns.h"
#include "services/vrrp/advert.h"
#include "services/vrrp/tests/addr_text.h"
#include "services/vrrp/ah_replay.h"
#include "services/vrrp/vrrp_socket.h"

using namespace vrrp;

namespace {

using vrrptest::ip4;

struct Case {
  const char* name;
  unsigned version;
  unsigned auth;
  const char* password;
};

// The first link-local address of an interface, once it is usable (not
// tentative).
bool linkLocal(const char* ifname, IPAddr6* out) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream f("/proc/net/if_inet6");
    std::string hex, idx, plen, scope, flags, name;
    while (f >> hex >> idx >> plen >> scope >> flags >> name) {
      if (name != ifname || hex.compare(0, 4, "fe80") != 0) continue;
      if (std::stoul(flags, nullptr, 16) & 0x40) break;  // tentative
      for (int k = 0; k < 16; ++k) out->b[k] = (unsigned char)std::stoul(hex.substr(2 * k, 2), nullptr, 16);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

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

  void startKeepalived(unsigned version, unsigned auth, const char* password, const char* vips) {
    std::string conf = dir_ + "/keepalived.conf";
    std::ofstream f(conf);
    f << "global_defs {\n  enable_script_security\n  vrrp_version " << version << "\n}\n"
      << "vrrp_instance V {\n  interface dnsv1\n  state BACKUP\n  virtual_router_id 7\n  priority 100\n"
      << "  advert_int 1\n  nopreempt\n  virtual_ipaddress {\n    " << vips << "\n  }\n";
    if (auth) {
      f << "  authentication {\n    auth_type " << (auth == 1 ? "PASS" : "AH") << "\n    auth_pass " << password
        << "\n  }\n";
    }
    f << "}\n";
    f.close();
    // keepalived takes a link that is not yet running for a fault until
    // netlink says otherwise, which can be late: start it once the link runs.
    ASSERT_TRUE(netns::waitLinkRunning(peer_.holder(), "dnsv1"));
    ka_ = peer_.run({netns::findProgram("keepalived"), "-n", "-l", "-D", "-P", "-f", conf, "-p", dir_ + "/ka.pid",
                     "-r", dir_ + "/vrrp.pid"},
                    dir_ + "/keepalived.log");
  }

  netns::PeerNetns peer_;
  netns::Process ka_;
  std::string dir_;
};

}  // namespace

// Advertises priority 200 every second for 8 s (keepalived, which would be
// master after about 3.6 s of silence, must stay backup and silent), then
// listens for 8 s (keepalived takes over; each of its advertisements must
// pass our checks). readOne reads one datagram and checks it.
void bothWays(const AdvertParams& p, int fd, const std::string& dir, const std::function<RecvResult()>& readOne,
              bool ah) {
  int accepted = 0, others = 0;
  uint32_t lastSeq = 0;
  std::string problems;
  auto drain = [&](int ms) {
    pollfd pfd{fd, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (poll(&pfd, 1, 50) <= 0) continue;
      RecvResult r = readOne();
      if (r.verdict == Verdict::Accept) {
        ++accepted;
        EXPECT_EQ(r.priority, 100u);
        if (ah) {
          EXPECT_GT(r.ahSeq, lastSeq);
          lastSeq = r.ahSeq;
        }
      } else if (r.verdict != Verdict::Drop) {
        ++others;
        problems += std::string(r.detail.c_str()) + " " + r.text.c_str() + "\n";
      }
    }
  };
  uint32_t seq = 0;
  for (int i = 0; i < 8; ++i) {
    vector<unsigned char> frame;
    ASSERT_TRUE(composeAdvert(p, 200, ++seq, frame));
    ASSERT_TRUE(sendLinkFrame(p.devIndex, frame.data() + 4, frame.size() - 4));
    drain(1000);
  }
  EXPECT_EQ(accepted, 0) << "keepalived took over while we advertised; log in " << dir;
  EXPECT_EQ(others, 0) << problems;
  drain(8000);
  EXPECT_GE(accepted, 2) << "log in " << dir;
  EXPECT_EQ(others, 0) << problems;
}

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
  p.devIndex = int(if_nametoindex("dnsv0"));
  ASSERT_GT(p.devIndex, 0);

  int fd = openSocket4("test: ", "dnsv0", p.devIndex, p.primary, p.auth);
  ASSERT_GE(fd, 0);
  startKeepalived(c.version, c.auth, c.password, "10.53.0.100/24\n    10.53.0.200/24");
  AhReplay replay;
  replay.setSilence(1000);
  bothWays(p, fd, dir_, [&] {
    unsigned char buf[kReadMax];
    size_t n = read4(fd, buf);
    RecvResult r = receiveV4(p, buf, n, &replay, 0);
    if (r.verdict == Verdict::Accept) {
      EXPECT_EQ(r.sender, ip4(netns::PeerNetns::kPeer4));
    }
    return r;
  }, c.auth == 2);
  close(fd);
}

TEST_F(Keepalived, Ipv6BothWays) {
  AdvertParams p;
  p.version = 3;
  p.ipv6 = true;
  p.vrid = 7;
  p.interval = 100;
  p.mac = MacAddr{{0, 0, 0x5e, 0, 2, 7}};
  p.devIndex = int(if_nametoindex("dnsv0"));
  ASSERT_GT(p.devIndex, 0);
  ASSERT_TRUE(linkLocal("dnsv0", &p.source6));
  IPAddr6 a{}, b{};
  ASSERT_TRUE(a.fromStr("2001:db8::7", 11));
  ASSERT_TRUE(b.fromStr("fe80::200:5eff:fe00:207", 23));
  p.vaddrs6 = {a, b};  // ascending

  int fd = openSocket6("test: ", "dnsv0", p.devIndex);
  ASSERT_GE(fd, 0);
  startKeepalived(3, 0, "", "fe80::200:5eff:fe00:207/64\n    2001:db8::7/64");
  bothWays(p, fd, dir_, [&] {
    unsigned char buf[kReadMax];
    IPAddr6 from{};
    int hop = -1;
    size_t n = read6(fd, buf, &from, &hop);
    RecvResult r = receiveV6(p, buf, n, hop, from);
    if (r.verdict == Verdict::Accept) {
      EXPECT_EQ(r.sender6.b[0], 0xfe);  // from its link-local address
    }
    return r;
  }, false);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Versions, Keepalived,
                         ::testing::Values(Case{"v2", 2, 0, ""}, Case{"v2pass", 2, 1, "abc"},
                                           Case{"v2ah", 2, 2, "secret88"}, Case{"v3", 3, 0, ""}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
