// Own client against own server over veth, driven through zcon: TCP tests
// with one and four connections in each direction, the per-second results
// and the speed limits.
#include <sched.h>

#include <algorithm>

#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

class QorvelTcp : public QorvelEnv {};

TEST_F(QorvelTcp, OneConnectionReceiveReportsEverySecond) {
  startBoth();
  unsigned id = startTest({"u32:31=1", "u32:32=256", "u32:45=1"});
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 3, "0x40");
  EXPECT_EQ(r.num("u32:0x14"), 5u) << r.json << slurp(client_->log());
  EXPECT_GE(r.num("u32:0x40"), 3u);
  EXPECT_GT(r.num("u64:0x3f"), 1000000u) << r.json;  // more than 1 Mbit/s over veth
  EXPECT_EQ(r.num("u32:0x1f"), 1u);
  EXPECT_EQ(r.num("u32:0x20"), 256u);
  EXPECT_EQ(r.num("u32:0x2d"), 1u);
  EXPECT_EQ(r.str("ip:0x1e"), "10.53.0.1");
  // The server lists the test with the client's address.
  Reply all = server_->zcon({"29,1", "getall"});
  EXPECT_NE(all.json.find("10.53.0.2"), std::string::npos) << all.json;
  EXPECT_TRUE(client_->zcon({"29", "3", "u32:STD_ID=" + std::to_string(id)}).ok());
  if (getenv("QV_DEBUG")) printf("%s\n%s\n%s\n", r.json.c_str(), all.json.c_str(), slurp(client_->log()).c_str());
}

}  // namespace

namespace {

struct TcpCase {
  unsigned direction;  // from the client
  unsigned connections;
  bool random;
};

class QorvelTcpTable : public QorvelEnv, public ::testing::WithParamInterface<TcpCase> {};

// Every direction, one and four connections, zero and random payload: the
// test runs, reports each second in the directions it uses and only there,
// and both sides see the same test.
TEST_P(QorvelTcpTable, RunsAndReports) {
  const TcpCase c = GetParam();
  startBoth();
  unsigned id = startTest({"u32:31=1", "u32:32=" + std::to_string(c.direction), "u32:45=" + std::to_string(c.connections),
                           std::string("bool:40=") + (c.random ? "true" : "false")});
  ASSERT_NE(id, 0u);
  const char* seq = (c.direction & 256) ? "0x40" : "0x36";
  Reply r = runFor(id, 4, seq);
  ASSERT_EQ(r.num("u32:0x14"), 5u) << r.json << slurp(client_->log()) << slurp(server_->log());
  EXPECT_EQ(r.num("u32:0x2d"), c.connections);
  EXPECT_EQ(r.has("bool:0x28") && r.raw("bool:0x28") == "true", c.random);
  if (c.direction & 256) {
    EXPECT_GE(r.num("u32:0x40"), 4u);
    EXPECT_GT(r.num("u64:0x3e"), 1000000u) << r.json;
  } else {
    EXPECT_FALSE(r.has("u64:0x3d"));
  }
  if (c.direction & 512) {
    EXPECT_GE(r.num("u32:0x36"), 3u) << r.json;
    EXPECT_GT(r.num("u64:0x34"), 1000000u) << r.json;
  } else {
    EXPECT_FALSE(r.has("u64:0x33"));
  }
  // The server's object: one connection object for the whole test, the
  // client's count and the mirrored direction.
  Reply all = server_->zcon({"29,1", "getall"});
  EXPECT_NE(all.json.find("\"u32:0x2d\":" + std::to_string(c.connections)), std::string::npos) << all.json;
  unsigned mirrored = c.direction == 768 ? 768 : c.direction == 256 ? 512 : 256;
  EXPECT_NE(all.json.find("\"u32:0x20\":" + std::to_string(mirrored)), std::string::npos) << all.json;
  size_t objects = 0;
  for (size_t at = all.json.find("STD_ID"); at != std::string::npos; at = all.json.find("STD_ID", at + 1)) objects++;
  EXPECT_EQ(objects, 1u) << all.json;
}

INSTANTIATE_TEST_SUITE_P(Cases, QorvelTcpTable,
                         ::testing::Values(TcpCase{512, 1, true}, TcpCase{768, 1, false}, TcpCase{256, 4, true},
                                           TcpCase{512, 4, false}, TcpCase{768, 4, true}),
                         [](const ::testing::TestParamInfo<TcpCase>& i) {
                           return std::string(i.param.direction == 256 ? "recv" : i.param.direction == 512 ? "send" : "both") +
                                  std::to_string(i.param.connections) + (i.param.random ? "random" : "zero");
                         });

class QorvelLimits : public QorvelEnv {};

// The per-second median of the rates after the first interval.
unsigned long long steady(std::vector<unsigned long long> v) {
  if (v.size() > 1) v.erase(v.begin());
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Speed limits: the server sending at 20 Mbit/s to us, and us sending at
// 30 Mbit/s, both within 10 %.
TEST_F(QorvelLimits, SpeedLimitsHoldWithinTenPercent) {
  startBoth();
  unsigned id = startTest({"u32:31=1", "u32:32=768", "u32:45=2", "u64:37=20000000", "u64:36=30000000"});
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 6, "0x40");
  ASSERT_EQ(r.num("u32:0x14"), 5u) << r.json;
  EXPECT_EQ(r.num("u64:0x25"), 20000000u);
  EXPECT_EQ(r.num("u64:0x24"), 30000000u);
  unsigned long long rx = steady(rxRates), tx = steady(txRates);
  EXPECT_NEAR(double(rx), 20e6, 2e6) << r.json;
  EXPECT_NEAR(double(tx), 30e6, 3e6) << r.json;
}

}  // namespace

namespace {

struct ShareCase {
  const char* name;
  std::vector<std::string> fields;
};

class QorvelShares : public QorvelEnv, public ::testing::WithParamInterface<ShareCase> {};

// The bytes each established connection on the server's port has taken in,
// as the kernel counts them.
std::vector<unsigned long long> receivedPerConnection() {
  std::string out = netns::outputIn(0, {"/usr/bin/ss", "-tinH", "state", "established", "( sport = :2000 )"});
  std::vector<unsigned long long> v;
  const std::string key = "bytes_received:";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
    v.push_back(strtoull(out.c_str() + at + key.size(), nullptr, 10));
  return v;
}

// The first CPU this process may run on.
std::string firstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; i++)
      if (CPU_ISSET(i, &set)) return std::to_string(i);
  return "0";
}

// One worker sends over four connections (the client bound to one CPU runs
// a single worker): each connection carries a fair part of the data, with
// no speed limit and with one (where the credit of a pass covers a single
// packet, so the socket that goes first must change from pass to pass).
TEST_P(QorvelShares, EveryConnectionCarriesItsShare) {
  const ShareCase& c = GetParam();
  ASSERT_TRUE(server_->qorvel(0));
  ASSERT_TRUE(server_->zcon({"29,1", "set", "bool:2=false"}).ok());
  ASSERT_TRUE(client_->qorvel(peer_.holder(), {"/usr/bin/taskset", "-c", firstCpu()}));
  std::vector<std::string> f = {"u32:31=1", "u32:32=512", "u32:45=4"};
  f.insert(f.end(), c.fields.begin(), c.fields.end());
  unsigned id = startTest(f);
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 3, "0x36");
  ASSERT_EQ(r.num("u32:0x14"), 5u) << r.json << slurp(client_->log());
  std::vector<unsigned long long> got = receivedPerConnection();
  ASSERT_EQ(got.size(), 4u);
  unsigned long long total = 0;
  for (unsigned long long b : got) total += b;
  EXPECT_GT(total, 1000000u);
  for (unsigned long long b : got) EXPECT_GE(b, total / 8) << c.name << ": " << b << " of " << total;
  EXPECT_NE(slurp(client_->log()).find("processCount:1"), std::string::npos) << slurp(client_->log());
  EXPECT_TRUE(client_->zcon({"29", "3", "u32:STD_ID=" + std::to_string(id)}).ok());
}

INSTANTIATE_TEST_SUITE_P(Cases, QorvelShares,
                         ::testing::Values(ShareCase{"unlimited", {}}, ShareCase{"limited", {"u64:36=40000000"}}),
                         [](const ::testing::TestParamInfo<ShareCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

class QorvelIpv6 : public QorvelEnv {};

// A server address in field 46 only: the test runs over IPv6 and the
// server sees the client's IPv6 address.
TEST_F(QorvelIpv6, TcpAndUdpOverIpv6) {
  startBoth();
  for (const char* proto : {"1", "0"}) {
    Reply err;
    std::vector<std::string> a = {"29", "2", "ip6:46=fd53::1", std::string("u32:31=") + proto, "u32:32=768", "u32:45=1",
                                  "u64:36=4000000", "u64:37=4000000"};
    Reply st = client_->zcon(a);
    unsigned id = unsigned(st.num("u32:STD_ID"));
    ASSERT_NE(id, 0u) << st.json;
    Reply r = runFor(id, 3, "0x40");
    EXPECT_EQ(r.num("u32:0x14"), 5u) << proto << r.json << slurp(client_->log());
    EXPECT_GT(r.num("u64:0x3d"), 1000000u) << proto << r.json;
    EXPECT_GE(r.num("u32:0x36"), 2u) << proto << r.json;
    EXPECT_EQ(r.str("ip6:0x2e"), "fd53::1") << r.json;
    Reply all = server_->zcon({"29,1", "getall"});
    EXPECT_NE(all.json.find("fd53::2"), std::string::npos) << all.json;
    client_->zcon({"29", "3", "u32:STD_ID=" + std::to_string(id)});
    EXPECT_TRUE(waitUntil([&] { return server_->zcon({"29,1", "getall"}).json.find("STD_ID") == std::string::npos; }));
  }
}

}  // namespace

namespace {

class QorvelIface : public QorvelEnv {};

// Field 47 names an interface of the network service (netstub over the
// client's namespace): its kernel index is looked up and logged; an
// unknown one is the network service's error, passed back.
TEST_F(QorvelIface, OutgoingInterfaceFromTheNetworkService) {
  startBoth();
  netns::Process ns = peer_.run(client_->env({bin("netstub")}), client_->root() + "/netstub.log");
  ASSERT_TRUE(client_->waitBus(20)) << slurp(client_->root() + "/netstub.log");
  Reply dev;
  ASSERT_TRUE(waitUntil([&] {
    dev = client_->zcon({"20,0", "getall"});
    return dev.json.find("dnsv1") != std::string::npos;
  })) << dev.json;
  // netstub's record id is the kernel index (field 0x10004 of dnsv1's record).
  size_t at = dev.json.find("\"str:0x10005\":\"dnsv1\"");
  ASSERT_NE(at, std::string::npos);
  size_t from = dev.json.rfind("\"u32:0x10004\":", at);
  ASSERT_NE(from, std::string::npos);
  unsigned idx = unsigned(strtoul(dev.json.c_str() + from + 14, nullptr, 10));
  unsigned id = startTest({"u32:31=1", "u32:32=256", "u32:45=1", "u32:47=" + std::to_string(idx)});
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 2, "0x40");
  EXPECT_EQ(r.num("u32:0x14"), 5u) << r.json;
  EXPECT_NE(slurp(client_->log()).find("iface dnsv1 = " + std::to_string(idx)), std::string::npos) << slurp(client_->log());
  Reply bad;
  EXPECT_EQ(startTest({"u32:31=1", "u32:47=12345"}, &bad), 0u);
  EXPECT_NE(bad.json.find("ERR_NOTFOUND"), std::string::npos) << bad.json;
}

}  // namespace
