// The engine stand-in's runs of injections on a veth pair: each refused
// frame gets its own error, whether the stand-in refuses it (too long,
// unknown interface) or the kernel does (shorter than an Ethernet header),
// and every other frame arrives on the far end once, in order.
#include "platform/kstub/morvaned_engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace {

// Frames marked with this source address and EtherType carry their index.
const unsigned char kSrc[6] = {0x02, 0, 0, 0, 0, 0x99};
const uint16_t kType = 0x88B5;

class InjectRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for a namespace";
    ASSERT_TRUE(netns::enterOwnNetns());
    std::string ip = netns::findProgram("ip");
    ASSERT_TRUE(netns::runWait({ip, "link", "add", "va", "type", "veth", "peer", "name", "vb"}));
    for (const char* d : {"va", "vb"}) {
      ASSERT_TRUE(netns::runWait({ip, "link", "set", d, "arp", "off", "multicast", "off", "up"}));
      std::string v6 = std::string("/proc/sys/net/ipv6/conf/") + d + "/disable_ipv6";
      FILE* f = fopen(v6.c_str(), "w");
      if (f) {
        fputs("1", f);
        fclose(f);
      }
    }
    ASSERT_TRUE(netns::waitLinkRunning(0, "vb"));
    va_ = if_nametoindex("va");
    rx_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(rx_, 0);
    int buf = 16 << 20;
    setsockopt(rx_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = int(if_nametoindex("vb"));
    ASSERT_EQ(bind(rx_, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll), 0);
  }
  void TearDown() override {
    if (rx_ >= 0) close(rx_);
  }

  // A frame of `len` bytes (at least 18 carry the index) to `ifindex`.
  static void frame(morvane_inject& r, uint32_t ifindex, uint32_t index, uint32_t len) {
    memset(&r, 0, sizeof r);
    r.ifindex = ifindex;
    r.len = len;
    memset(r.frame, 0xFF, 6);
    memcpy(r.frame + 6, kSrc, 6);
    r.frame[12] = kType >> 8;
    r.frame[13] = kType & 0xFF;
    uint32_t be = htonl(index);
    if (len >= 18) memcpy(r.frame + 14, &be, 4);
    for (uint32_t k = 18; k < len; ++k) r.frame[k] = uint8_t(index + k);
  }

  // The indexes of the marked frames that reach vb, until `want` came or
  // 20 s passed, and any that follow within 300 ms (a frame sent twice); a
  // frame whose bytes differ from what was sent counts -1.
  std::vector<long> received(size_t want, const std::vector<uint32_t>& lens) {
    std::vector<long> got;
    std::vector<unsigned char> b(65536);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      bool all = got.size() >= want;
      if (!all && std::chrono::steady_clock::now() >= until) break;
      struct pollfd p = {rx_, POLLIN, 0};
      if (poll(&p, 1, all ? 300 : 200) != 1) {
        if (all) break;
        continue;
      }
      ssize_t n = recv(rx_, b.data(), b.size(), 0);
      if (n < 18 || memcmp(b.data() + 6, kSrc, 6) != 0) continue;
      uint32_t be;
      memcpy(&be, b.data() + 14, 4);
      uint32_t index = ntohl(be);
      morvane_inject want;
      frame(want, 0, index, index < lens.size() ? lens[index] : 0);
      bool same = index < lens.size() && size_t(n) == lens[index] && memcmp(b.data(), want.frame, size_t(n)) == 0;
      got.push_back(same ? long(index) : -1);
    }
    return got;
  }

  uint32_t va_ = 0;
  int rx_ = -1;
};

TEST_F(InjectRuns, RefusalsGetTheirErrorAndTheOthersKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> calls;    // frames per injectMany call
    std::set<uint32_t> kernelShort;  // 10 bytes: the kernel refuses them
    std::set<uint32_t> tooLong;      // past va's MTU
    std::set<uint32_t> noIface;      // on an interface that does not exist
  };
  // More frames than a run (256) and than the transmit ring's slots (512).
  for (const Case& c : {Case{"none", {600}, {}, {}, {}},
                        Case{"kernel refusals first, middle, last", {600}, {0, 100, 599}, {}, {}},
                        Case{"kernel refusals across a run's end", {600}, {255, 256, 257}, {}, {}},
                        Case{"every kind, then a clean call", {300, 300}, {3, 290}, {4, 120}, {5, 121}},
                        Case{"one frame a call", {1, 1, 1, 1}, {1, 2}, {}, {}}}) {
    uint32_t total = 0;
    for (uint32_t n : c.calls) total += n;
    std::vector<morvane_inject> recs(total);
    std::vector<uint32_t> lens(total);
    for (uint32_t i = 0; i < total; ++i) {
      lens[i] = c.kernelShort.count(i) ? 10 : c.tooLong.count(i) ? 1600 : 60 + i % 200;
      frame(recs[i], c.noIface.count(i) ? 999999 : va_, i, lens[i]);
    }
    kstub::MorvaneEngine engine;
    std::vector<int> results(total, 1);
    uint32_t at = 0;
    for (uint32_t n : c.calls) {
      std::vector<morvane_inject*> ptrs;
      for (uint32_t k = 0; k < n; ++k) ptrs.push_back(&recs[at + k]);
      engine.injectMany(ptrs.data(), results.data() + at, n);
      at += n;
    }
    std::vector<long> want;
    for (uint32_t i = 0; i < total; ++i) {
      bool refused = c.kernelShort.count(i) || c.tooLong.count(i) || c.noIface.count(i);
      EXPECT_EQ(results[i], refused ? -EINVAL : 0) << c.name << ": frame " << i;
      if (!refused) want.push_back(long(i));
    }
    EXPECT_EQ(received(want.size(), lens), want) << c.name;
  }
}

}  // namespace
