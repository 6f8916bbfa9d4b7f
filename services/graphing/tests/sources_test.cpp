// The graphing program against stand-ins of the network and system
// services, with the test clock feeding the periods: interface sampling,
// parking, lost replies, the store flush and its settings, restarts, and
// the CPU, memory and health sources.
#include "services/graphing/tests/graphing_env.h"
#include "services/graphing/circle.h"

#include <sys/stat.h>

using namespace graphtest;
using namespace graphing;

namespace {

zl::message rule(unsigned target = 0, bool store = true) {
  zl::message m;
  m.set(zl::u32_id(4), target);
  m.set(zl::bool_id(3), store);
  return m;
}

IPAddr6 v4(const char* dotted) {
  IPAddr a{0};
  a.fromStr(dotted, unsigned(strlen(dotted)));
  IPAddr6 x{};
  x.setIPv4(a.addr);
  return x;
}

std::vector<uint64_t> u64s(const zl::message& m, zl::u64_array_id key) {
  std::vector<uint64_t> out;
  if (const vector<uint64_t>* v = m.find(key)) out.assign(v->begin(), v->end());
  return out;
}

class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.startFakes();
  }

  // Ring data of an interface (command 5) as the client 10.0.0.1.
  zl::message ifaceRing(const std::string& name, unsigned ring = RING_DAY) {
    zl::message m;
    m.set(K_RING_NAME, name.c_str());
    m.set(K_RING_INDEX, ring);
    m.set(K_CLIENT, v4("10.0.0.1"));
    return env.command(SERVICE, H_IFACE_DATA, C_IFACE_RING, m);
  }
  unsigned samples(const std::string& name, unsigned ring = RING_DAY) {
    return ifaceRing(name, ring).get(K_RING_COUNT, 0u);
  }
  // One period: the clock moves on and the samples reach `want`.
  bool period(const std::string& name, unsigned want, int64_t step = 300) {
    env.advance(step);
    return waitFor([&] { return samples(name) >= want; }, 10000);
  }
  // The stand-in of [20,0] answered `n` requests in all.
  bool fakeRequests(unsigned n) {
    return waitFor([&] { return env.command(20, 0, CMD_GET).get(FAKE_REQS, 0u) >= n + 0; }, 10000);
  }
  std::string storeFile(const char* which) { return env.root + "/zelu/store/graphing/store/" + which; }
  off_t fileSize(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  Env env;
};

TEST_F(Sources, InterfaceRatesPerPeriodAndNoSampleForLostReplies) {
  zl::message make;
  make.set(FAKE_MAKE, 3u);
  ASSERT_TRUE(env.script(20, 0, make));
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, rule()), 0u) << env.log();
  // The first counters only prime the rings (one list and three counter
  // requests answered); each period then adds one.
  ASSERT_TRUE(fakeRequests(4)) << env.log();
  for (unsigned n = 1; n <= 3; ++n) ASSERT_TRUE(period("ether2", n)) << n << env.log();

  zl::message r = ifaceRing("ether2");
  const vector<uint32_t>* data = r.find(K_RING_DATA);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 9u);
  for (size_t i = 0; i < data->size(); i += 3) {
    EXPECT_EQ((*data)[i + 1], 1600u);  // 200 bytes a second in
    EXPECT_EQ((*data)[i + 2], 800u);
  }
  EXPECT_EQ(r.get(K_RING_SERIES, 0u), 2u);

  // A period whose list or counter replies never come writes nothing (not
  // 0); the next one measures over the whole gap.
  struct Lost {
    zl::u32_id key;
    unsigned n;
  } lost[] = {{FAKE_DROP, 1}, {FAKE_DROP_OBJ, 3}};
  unsigned have = 3;
  for (const Lost& l : lost) {
    zl::message drop;
    drop.set(l.key, l.n);
    ASSERT_TRUE(env.script(20, 0, drop));
    env.advance(300);
    ASSERT_TRUE(waitFor([&] { return env.command(20, 0, CMD_GET).get(l.key, 9u) == 0u; }));
    EXPECT_EQ(samples("ether2"), have);
    ASSERT_TRUE(period("ether2", ++have)) << env.log();
  }
  r = ifaceRing("ether2");
  data = r.find(K_RING_DATA);
  for (size_t i = 0; i < data->size(); i += 3) EXPECT_EQ((*data)[i + 1], 1600u) << i;

  // Statistics of the day ring.
  zl::message q;
  q.set(K_STAT_NAME, "ether2");
  q.set(K_CLIENT, v4("10.0.0.1"));
  zl::message st = env.command(SERVICE, H_IFACE_DATA, C_IFACE_STATS, q);
  EXPECT_EQ(st.get(K_STAT_STATUS, 9u), R_FOUND);
  EXPECT_EQ(u64s(st, statKey(RING_DAY, 1)), (std::vector<uint64_t>{1600, 800}));
  EXPECT_EQ(u64s(st, statKey(RING_DAY, 2)), (std::vector<uint64_t>{1600, 800}));
  q.set(K_STAT_NAME, "nosuch");
  EXPECT_EQ(env.command(SERVICE, H_IFACE_DATA, C_IFACE_STATS, q).get(K_STAT_STATUS, 0u), R_NO_OBJECT);
}

}  // namespace
