// The rtnetlink request and reply walk against the kernel: veth interfaces
// in a network namespace of the test's own, traffic from ping, the counters
// compared with `ip -s -s link`; 256 interfaces read in one batch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sched.h>
#include <string.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "services/lcd/link_stats.h"
#include "services/lcd/tests/lcd_test_util.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

// Sends one batch of requests and collects the counters by index.
std::map<int, lcd::LinkCounters> readCounters(const std::vector<int>& indexes) {
  std::map<int, lcd::LinkCounters> out;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  lcd::sizeReplyBuffer(fd);
  vector<unsigned char> batch;
  for (int i : indexes) {
    vector<unsigned char> r = lcd::linkRequest(i);
    batch.insert(batch.end(), r.begin(), r.end());
  }
  struct sockaddr_nl k = {};
  k.nl_family = AF_NETLINK;
  sendto(fd, batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&k), sizeof(k));
  std::vector<unsigned char> buf(65536);
  while (out.size() < indexes.size()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    lcd::walkLinkReplies(buf.data(), size_t(n), [&](int i, const lcd::LinkCounters& c) { out[i] = c; }, nullptr);
  }
  close(fd);
  return out;
}

// RX/TX bytes and packets of `dev` from `ip -s -s link show`.
bool ipCounters(const std::string& dev, lcd::LinkCounters& c) {
  std::string out = lcdtest::run(netns::findProgram("ip") + " -s -s link show dev " + dev);
  std::istringstream in(out);
  std::string line;
  int state = 0;
  while (std::getline(in, line)) {
    if (line.find("RX:") != std::string::npos) {
      state = 1;
      continue;
    }
    if (line.find("TX:") != std::string::npos) {
      state = 2;
      continue;
    }
    std::istringstream w(line);
    uint64_t bytes, packets;
    if (state && (w >> bytes >> packets)) {
      if (state == 1) {
        c.rxBytes = bytes;
        c.rxPackets = packets;
      } else {
        c.txBytes = bytes;
        c.txPackets = packets;
        return true;
      }
      state = 0;
    }
  }
  return false;
}

class LinkStats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ns.start());
  }
  netns::Namespace ns;
};

}  // namespace

TEST_F(LinkStats, CountersMatchIpAndTrafficGivesSamples) {
  // The test thread works inside the namespace for the checks below.
  pid_t holder = ns.holder();
  // No IPv6 on the new links: their router solicitations and reports would
  // leave at moments of their own, between our reading and ip's.
  ASSERT_TRUE(ns.in({netns::findProgram("sysctl"), "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
  ASSERT_TRUE(ns.in({netns::findProgram("ip"), "link", "add", "va", "type", "veth", "peer", "name", "vb"}));
  ASSERT_TRUE(ns.in({netns::findProgram("ip"), "addr", "add", "10.9.0.1/24", "dev", "va"}));
  ASSERT_TRUE(ns.in({netns::findProgram("ip"), "link", "set", "va", "up"}));
  ASSERT_TRUE(ns.in({netns::findProgram("ip"), "link", "set", "vb", "up"}));
  // A neighbour that never answers: the pings leave on va all the same.
  ASSERT_TRUE(ns.in({netns::findProgram("ip"), "neigh", "add", "10.9.0.2", "lladdr", "02:00:00:00:00:01", "dev", "va"}));
  std::string nsenter = netns::findProgram("nsenter") + " -t " + std::to_string(holder) + " -n ";
  // Ping across the veth (the neighbour is unanswered: packets still leave).
  lcdtest::run(nsenter + "ping -c 20 -i 0.01 -W 1 -s 500 10.9.0.2 >/dev/null 2>&1");
  ASSERT_EQ(setns(open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY), CLONE_NEWNET), 0);
  int idx = int(if_nametoindex("va"));
  ASSERT_GT(idx, 0);
  std::map<int, lcd::LinkCounters> a = readCounters({idx});
  ASSERT_EQ(a.count(idx), 1u);
  lcd::LinkCounters ip;
  ASSERT_TRUE(ipCounters("va", ip));
  EXPECT_EQ(a[idx].txBytes, ip.txBytes);
  EXPECT_EQ(a[idx].txPackets, ip.txPackets);
  EXPECT_EQ(a[idx].rxBytes, ip.rxBytes);
  // A second reading after more traffic gives the sample of the difference.
  lcd::LastCounters last;
  zl::message s;
  EXPECT_FALSE(lcd::computeSample(last, a[idx], s));
  lcdtest::run("ping -c 10 -i 0.01 -W 1 -s 1000 10.9.0.2 >/dev/null 2>&1");
  std::map<int, lcd::LinkCounters> b = readCounters({idx});
  lcd::LinkCounters ip2;
  ASSERT_TRUE(ipCounters("va", ip2));
  ASSERT_TRUE(lcd::computeSample(last, b[idx], s));
  EXPECT_EQ(s.get(zl::u64_id(0), uint64_t(0)), (ip2.txBytes - ip.txBytes) * 8);
  EXPECT_EQ(s.get(zl::u32_id(2), 0u), uint32_t(ip2.txPackets - ip.txPackets));
  EXPECT_GE(s.get(zl::u32_id(2), 0u), 10u);
}

TEST_F(LinkStats, TwoHundredFiftySixInterfacesInOneBatch) {
  pid_t holder = ns.holder();
  std::string ip = netns::findProgram("ip");
  std::string batch;
  for (int i = 0; i < 128; ++i) batch += "link add a" + std::to_string(i) + " type veth peer name b" + std::to_string(i) + "\n";
  std::string file = "/tmp/lcd-links-" + std::to_string(getpid());
  testsupport::writeText(file, batch);
  std::string nsenter = netns::findProgram("nsenter") + " -t " + std::to_string(holder) + " -n ";
  int rc = 0;
  lcdtest::run(nsenter + ip + " -batch " + file, &rc);
  unlink(file.c_str());
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(setns(open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY), CLONE_NEWNET), 0);
  std::vector<int> idx;
  for (int i = 0; i < 128; ++i) {
    idx.push_back(int(if_nametoindex(("a" + std::to_string(i)).c_str())));
    idx.push_back(int(if_nametoindex(("b" + std::to_string(i)).c_str())));
  }
  auto t0 = std::chrono::steady_clock::now();
  std::map<int, lcd::LinkCounters> got = readCounters(idx);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(got.size(), 256u) << idx[0] << " " << idx[255];
  EXPECT_LT(ms, 1000) << "one second's batch took " << ms << " ms";
}

TEST(LinkWalk, DamagedRepliesAreNotRead) {
  // A message whose length runs past the buffer, an attribute of length 2,
  // an error event of ENOBUFS.
  unsigned char buf[64] = {};
  uint32_t len = 200;
  memcpy(buf, &len, 4);
  uint16_t type = 16;
  memcpy(buf + 4, &type, 2);
  EXPECT_EQ(lcd::walkLinkReplies(buf, sizeof(buf), nullptr, nullptr), 0u);
  len = 40;
  memcpy(buf, &len, 4);
  uint16_t alen = 2, atype = 23;
  memcpy(buf + 32, &alen, 2);
  memcpy(buf + 34, &atype, 2);
  EXPECT_EQ(lcd::walkLinkReplies(buf, 40, nullptr, nullptr), 0u);
  unsigned char err[20] = {};
  len = 20;
  memcpy(err, &len, 4);
  type = 2;
  memcpy(err + 4, &type, 2);
  int32_t e = -105;
  memcpy(err + 16, &e, 4);
  bool enobufs = false;
  lcd::walkLinkReplies(err, sizeof(err), nullptr, &enobufs);
  EXPECT_TRUE(enobufs);
}
