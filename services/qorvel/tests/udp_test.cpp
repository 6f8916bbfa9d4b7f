// UDP tests between own client and own server over veth: both directions,
// the datagrams carried by the workers themselves (no /dev/qorvel here),
// and the loss they report under an nft rule that drops one datagram in 20.
#include <algorithm>

#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

class QorvelUdp : public QorvelEnv {
 protected:
  void TearDown() override {
    if (nft_) netns::runWait({netns::findProgram("nft"), "delete", "table", "netdev", "qvloss"});
    QorvelEnv::TearDown();
  }
  // Drops 1 in 20 of the UDP datagrams arriving on dnsv0 (this namespace).
  bool dropOneIn20() {
    std::string nft = netns::findProgram("nft");
    if (nft.empty()) return false;
    nft_ = netns::runWait({nft, "add", "table", "netdev", "qvloss"}) &&
           netns::runWait({nft, "add", "chain", "netdev", "qvloss", "in",
                           "{ type filter hook ingress device dnsv0 priority 0 ; }"}) &&
           netns::runWait({nft, "add", "rule", "netdev", "qvloss", "in", "udp", "dport", "!=", "53",
                           "numgen", "random", "mod", "20", "==", "0", "drop"});
    return nft_;
  }
  bool nft_ = false;
};

unsigned long long median(std::vector<unsigned long long> v) {
  if (v.size() > 1) v.erase(v.begin());
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(QorvelUdp, ReceiveAtALimitedRate) {
  startBoth();
  unsigned id = startTest({"u32:31=0", "u32:32=256", "u64:37=5000000"});
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 5, "0x40");
  ASSERT_EQ(r.num("u32:0x14"), 5u) << r.json << slurp(client_->log()) << slurp(server_->log());
  EXPECT_EQ(r.num("u32:0x1f"), 0u);
  EXPECT_EQ(r.num("u32:0x2d"), 1u);  // a rate below 10 Mbit/s needs one stream
  // The path MTU is not known here: 1500 on both ends.
  EXPECT_EQ(r.num("u32:0x2b"), 1500u) << r.json;
  EXPECT_EQ(r.num("u32:0x2c"), 1500u);
  EXPECT_NEAR(double(median(rxRates)), 5e6, 0.5e6) << r.json;
  EXPECT_EQ(r.num("u32:0x48"), 0u);
}

TEST_F(QorvelUdp, SendAtALimitedRate) {
  startBoth();
  unsigned id = startTest({"u32:31=0", "u32:32=512", "u64:36=30000000", "u32:41=1000", "u32:42=1400"});
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 5, "0x36");
  ASSERT_EQ(r.num("u32:0x14"), 5u) << r.json << slurp(client_->log());
  EXPECT_EQ(r.num("u32:0x29"), 1000u);
  EXPECT_EQ(r.num("u32:0x2a"), 1400u);
  EXPECT_NEAR(double(median(txRates)), 30e6, 3e6) << r.json;
}

TEST_F(QorvelUdp, LossNearFivePercentBothWays) {
  startBoth();
  ASSERT_TRUE(dropOneIn20());
  // 10 Mbit/s: a busy machine still drains the 128 kB receive buffers in time.
  unsigned id = startTest({"u32:31=0", "u32:32=768", "u64:36=10000000", "u64:37=10000000", "u32:45=1"});
  ASSERT_NE(id, 0u);
  Reply r;
  waitUntil([&] {
    r = result(id);
    for (unsigned long long v : r.nums("u64[]:0x1")) txRates.push_back(v);
    for (unsigned long long v : r.nums("u64[]:0xb")) rxRates.push_back(v);
    return r.num("u32:0x40") >= 6 || r.has("bool:STD_FINAL");
  }, 40000);
  ASSERT_EQ(r.num("u32:0x14"), 5u) << r.json;
  // The server receives through the drop rule: what it got is about 95 %
  // of what we sent; what we receive comes back whole.
  double tx = double(median(txRates)), rx = double(median(rxRates));
  EXPECT_NEAR(tx, 10e6 * 0.95, 10e6 * 0.06) << r.json;
  EXPECT_NEAR(rx, 10e6, 1e6) << r.json;
  // The server's own result shows the loss it counted.
  Reply all = server_->zcon({"29,1", "getall"});
  unsigned long long lost = all.num("u32:0x48");
  // 10 Mbit/s of 1500-byte packets is about 833 a second; 5 % is 42.
  EXPECT_GT(lost, 15u) << all.json;
  EXPECT_LT(lost, 90u) << all.json;
}

}  // namespace
