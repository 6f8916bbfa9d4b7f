// The graphing program against stand-ins of the network and system
// services, with the test clock feeding the periods: interface sampling,
// parking, lost replies, the store flush and its settings, restarts, and
// the CPU, memory and health sources.
#include "services/graphing/tests/graphing_env.h"
#include "services/graphing/circle.h"
#include "services/graphing/render.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/store.h"

#include <chrono>
#include <cstdlib>
#include <thread>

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
    return waitFor([&] { return env.netRequests() >= n; }, 10000);
  }
  // The first counters of `n` interfaces were asked (they prime the rings);
  // a listing at start (no counters asked) is not enough.
  bool primed(unsigned n) {
    return waitFor([&] { return env.countersAsked(n); }, 10000);
  }
  std::string storeFile(const char* which) { return env.root + "/zelu/store/graphing/store/" + which; }
  off_t fileSize(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  Env env;
};

TEST_F(Sources, InterfaceRatesPerPeriodAndNoSampleForLostReplies) {
  ASSERT_TRUE(env.makeIfaces(3u));
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, rule()), 0u) << env.log();
  // The first counters only prime the rings (one list and three counter
  // requests answered); each period then adds one.
  ASSERT_TRUE(primed(3)) << env.log();
  for (unsigned n = 1; n <= 3; ++n) ASSERT_TRUE(period("ether2", n)) << n << env.log();
  // The list pages carry the counters: neither the first reading nor a
  // period asks an interface alone.
  EXPECT_EQ(env.ruleCount(20, "counters"), 0u);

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
  // 0); the next one measures over the whole gap. The counters are asked
  // one interface at a time when the list comes without them.
  const std::string bareList =
      "{\"name\": \"bare\", \"path\": [20, 0], \"cmd\": \"getall\", \"match\": {\"bool:666\": true},"
      " \"reply\": {\"msg[]:0xfe0002\": [{\"u32:0xfe0001\": 1, \"str:0x10006\": \"ether1\", \"u32:0x10003\": 1},"
      " {\"u32:0xfe0001\": 2, \"str:0x10006\": \"ether2\", \"u32:0x10003\": 1},"
      " {\"u32:0xfe0001\": 3, \"str:0x10006\": \"ether3\", \"u32:0x10003\": 1}]}}";
  struct Lost {
    const char* cmd;
    unsigned n;
    bool bare;  // the list comes without counters
  } lost[] = {{"getall", 1, false}, {"getobj", 3, true}};
  unsigned have = 3;
  for (const Lost& l : lost) {
    ASSERT_TRUE(env.addRules(20, std::string("{\"name\": \"lost\", \"path\": [20, 0], \"cmd\": \"") + l.cmd +
                                     "\", \"no_reply\": true}"));
    if (l.bare) {
      ASSERT_TRUE(env.addRules(20, bareList));
    }
    env.advance(300);
    ASSERT_TRUE(waitFor([&] { return env.ruleCount(20, "lost") >= l.n; })) << l.cmd << env.log();
    ASSERT_TRUE(env.dropRule(20, "lost"));
    if (l.bare) {
      ASSERT_TRUE(env.dropRule(20, "bare"));
    }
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

// A 32-bit counter of a 1 Gbit/s interface (rate code 3) carrying
// 500 kbit/s wraps between two periods: the wrap is taken modulo 2^32, so
// every period reads 500 kbit/s, as MRTG and rrdtool draw it, not a dip.
TEST_F(Sources, ThirtyTwoBitCounterWrapKeepsTheRate) {
  const uint64_t perPeriod = 500000 / 8 * 300;
  // 1000 bytes past the wrap at the third period.
  uint64_t counter = (uint64_t(1) << 32) + 1000 - 3 * perPeriod;
  auto object = [&](uint64_t value) {
    zl::message o;
    o.set(IF_NAME, string("wan"));
    o.set(IF_FLAGS, 1u);
    o.set(zl::u32_id(1102), 3u);
    o.set(IF_IN, value);
    o.set(IF_OUT, value);
    return o;
  };
  unsigned id = env.add(20, 0, object(counter));
  ASSERT_NE(id, 0u);
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, rule()), 0u) << env.log();
  ASSERT_TRUE(primed(1)) << env.log();
  for (unsigned n = 1; n <= 5; ++n) {
    counter = (counter + perPeriod) & 0xffffffffu;
    zl::message o = object(counter);
    o.set(STD_ID, id);
    ASSERT_TRUE(env.set(20, 0, o));
    ASSERT_TRUE(period("wan", n)) << n << env.log();
  }
  zl::message r = ifaceRing("wan");
  const vector<uint32_t>* data = r.find(K_RING_DATA);
  ASSERT_TRUE(data && data->size() == 15u) << env.log();
  // A period is 300 s of the test clock plus the real seconds the test took
  // for it (graphing's uptime runs on): 500 kbit/s or a little less.
  auto near = [](uint64_t v) { return v <= 500000 && v >= 500000 * 300 / 310; };
  for (size_t i = 0; i < data->size(); i += 3) {
    EXPECT_PRED1(near, (*data)[i + 1]) << i;
    EXPECT_PRED1(near, (*data)[i + 2]) << i;
  }
  zl::message q;
  q.set(K_STAT_NAME, "wan");
  q.set(K_CLIENT, v4("10.0.0.1"));
  zl::message st = env.command(SERVICE, H_IFACE_DATA, C_IFACE_STATS, q);
  std::vector<uint64_t> avg = u64s(st, statKey(RING_DAY, 2));
  ASSERT_EQ(avg.size(), 2u);
  EXPECT_PRED1(near, avg[0]);
  EXPECT_PRED1(near, avg[1]);
}

// After a restart the stored interfaces are listed and drawn at once, before
// (here: without) the network service's first listing.
TEST_F(Sources, RestartListsStoredInterfacesAtOnce) {
  ASSERT_TRUE(env.makeIfaces(2u));
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, rule()), 0u);
  ASSERT_TRUE(primed(2));
  for (unsigned n = 1; n <= 2; ++n) ASSERT_TRUE(period("ether2", n)) << env.log();
  env.stopGraphing();

  // The network service answers no listing now.
  ASSERT_TRUE(env.addRules(20, "[{\"path\": [20, 0], \"cmd\": \"getall\", \"no_reply\": true},"
                               " {\"path\": [20, 0], \"cmd\": \"getobj\", \"no_reply\": true}]"));
  env.startGraphing();
  zl::message q;
  q.set(K_CLIENT, v4("10.0.0.1"));
  zl::message names = env.command(SERVICE, H_IFACE_RULES, C_IFACE_NAMES, q);
  std::vector<std::string> got;
  if (const vector<string>* v = names.find(K_NAMES))
    for (const string& n : *v) got.push_back(n.c_str());
  EXPECT_EQ(got, (std::vector<std::string>{"ether1", "ether2"})) << env.log();
  EXPECT_EQ(names.get(K_NAME_COUNT, 0u), 2u);
  // The images have their data (not "- Data type error").
  zl::message r = ifaceRing("ether2");
  EXPECT_EQ(r.get(K_RING_COUNT, 0u), 2u);
  EXPECT_EQ(r.get(K_RING_SERIES, 0u), 2u);
  EXPECT_TRUE(r.has(K_RING_TYPE));
  PaletteImage img = drawGraph(r, RING_DAY, SRC_IFACE);
  EXPECT_EQ(img.width(), 500);
}

}  // namespace

namespace {

// Interface notices: hidden parks the history until the interface is back,
// removed (flag 0x80) drops it.
TEST_F(Sources, HiddenInterfaceKeepsItsHistoryRemovedLosesIt) {
  ASSERT_TRUE(env.makeIfaces(2u));
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, rule()), 0u);
  ASSERT_TRUE(primed(2));
  for (unsigned n = 1; n <= 2; ++n) {
    ASSERT_TRUE(period("ether1", n));
    ASSERT_TRUE(waitFor([&] { return samples("ether2") >= n; }));
  }
  auto notice = [&](unsigned id, uint32_t flags) {
    zl::message m;
    m.set(STD_ID, id);
    m.set(IF_FLAGS, flags);
    env.netNotice(0x10004, m);
  };
  struct Case {
    const char* what;
    unsigned id;
    uint32_t leave;   // flags of the notice that takes it away
    unsigned back;    // day samples once it is back and one period passed
  } cases[] = {
      // Two before, one measured over the gap when it returns, one more.
      {"hidden, then back: history goes on", 1, 0x02, 4},
      {"removed, then made again: history starts over", 2, 0x80, 1},
  };
  for (const Case& c : cases) {
    std::string name = "ether" + std::to_string(c.id);
    notice(c.id, c.leave);
    ASSERT_TRUE(waitFor([&] { return !ifaceRing(name).has(K_RING_COUNT); })) << c.what;
    if (c.leave & 0x80) {
      // The stand-in dropped it; it comes back as a new interface.
      zl::message obj;
      obj.set(IF_NAME, name.c_str());
      obj.set(IF_FLAGS, 1u);
      ASSERT_EQ(env.addGrowing(20, 0, obj, 100u * c.id), c.id);
    }
    unsigned reqs = env.netRequests();
    notice(c.id, 0x01);
    ASSERT_TRUE(fakeRequests(reqs + 1)) << c.what;  // its counters asked at once
    ASSERT_TRUE(period(name, c.back)) << c.what << env.log();
    EXPECT_EQ(samples(name), c.back) << c.what;
  }
  EXPECT_NE(env.log().find("[I hidden 1, inactive]"), std::string::npos);
  EXPECT_NE(env.log().find("[I DEAD 2, remove]"), std::string::npos);
}

// Images and pages find an interface by name, and a name found once is
// looked up again by its id: renames move the names along. Two names
// swapped and a name given to another interface answer with the interface
// that has the name now (its own rate: 100 x id bytes a second); a name
// nobody has any more answers nothing.
TEST_F(Sources, NamesFollowRenames) {
  ASSERT_TRUE(env.makeIfaces(3u));
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, rule()), 0u);
  ASSERT_TRUE(primed(3));
  ASSERT_TRUE(period("ether1", 1)) << env.log();
  ASSERT_TRUE(waitFor([&] { return samples("ether2") >= 1 && samples("ether3") >= 1; }));
  // In-rate of the day ring (bits a second), 0 when there is no data.
  auto rateOf = [&](const std::string& name) -> uint32_t {
    zl::message r = ifaceRing(name);
    const vector<uint32_t>* d = r.find(K_RING_DATA);
    return d && d->size() >= 3 ? (*d)[1] : 0u;
  };
  for (unsigned id = 1; id <= 3; ++id) ASSERT_EQ(rateOf("ether" + std::to_string(id)), 800u * id);
  auto rename = [&](unsigned id, const char* name) {
    zl::message m;
    m.set(STD_ID, id);
    m.set(IF_NAME, name);
    env.netNotice(0x10003, m);
  };
  rename(1, "wan");     // ether1 goes
  rename(2, "ether3");  // 2 and 3 swap their names
  rename(3, "ether2");
  ASSERT_TRUE(waitFor([&] { return rateOf("ether2") == 2400u; })) << env.log();
  const struct {
    const char* name;
    uint32_t rate;
  } now[] = {{"wan", 800}, {"ether3", 1600}, {"ether2", 2400}, {"ether1", 0}, {"lan", 0}};
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& n : now) EXPECT_EQ(rateOf(n.name), n.rate) << n.name << ", pass " << pass;
  EXPECT_FALSE(ifaceRing("ether1").has(K_RING_DATA));
}

// The store: nothing is written between flushes; the interval setting is
// checked and a shorter interval flushes at once when it is already due;
// the shutdown writes what is queued, and a restart goes on with it.
TEST_F(Sources, StoreIntervalSettingsAndRestart) {
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(env.makeIfaces(1u));
  env.startGraphing();
  struct Setting {
    uint32_t interval, refresh;
    const char* error;  // "" = accepted
  } settings[] = {
      {1, 86400, ""},
      {1, 86401, "page refresh interval too long"},
      {0, 300, "not valid time interval"},
      {4, 300, "not valid time interval"},
      {3, 300, ""},
  };
  for (const Setting& s : settings) {
    zl::message m;
    m.set(zl::u32_id(1), s.interval);
    m.set(zl::u32_id(4), s.refresh);
    zl::message r = env.command(SERVICE, H_MAIN, CMD_SET, m);
    EXPECT_EQ(std::string(zl::getError(r).c_str()), s.error) << s.interval << " " << s.refresh;
    EXPECT_EQ(zl::isError(r), *s.error != 0);
  }
  zl::message got = env.command(SERVICE, H_MAIN, CMD_GET);
  EXPECT_EQ(got.get(zl::u32_id(1), 0u), 3u);
  EXPECT_EQ(got.get(zl::u32_id(4), 0u), 300u);

  ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, rule()), 0u);
  ASSERT_TRUE(primed(1));
  for (unsigned n = 1; n <= 2; ++n) ASSERT_TRUE(period("ether1", n));
  // Daily flushes: the samples are queued, not written.
  off_t queued = fileSize(storeFile("ifaces"));
  // Back to every 300 s: more than 300 s passed since the last flush, so the
  // queued records are written at once.
  zl::message m;
  m.set(zl::u32_id(1), 1u);
  ASSERT_FALSE(zl::isError(env.command(SERVICE, H_MAIN, CMD_SET, m)));
  ASSERT_TRUE(waitFor([&] { return fileSize(storeFile("ifaces")) > queued; })) << queued;

  ASSERT_TRUE(period("ether1", 3));
  // Samples are stamped with graphing's uptime, which runs on with the real
  // time the test spends between periods: the spacing is 600 s and what
  // real seconds went by.
  zl::message before = ifaceRing("ether1");
  const vector<uint32_t>* b = before.find(K_RING_DATA);
  ASSERT_TRUE(b && b->size() == 9u);
  int64_t spacing = int64_t((*b)[6]) - int64_t((*b)[0]);
  EXPECT_GE(spacing, 600);
  EXPECT_LE(spacing, 600 + std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - began).count() + 1);
  env.stopGraphing();
  // The shutdown wrote the last sample; the restart (the clock went on for
  // an hour while graphing was down) keeps the history at its wall times.
  env.advance(3600);
  env.startGraphing();
  zl::message r;
  ASSERT_TRUE(waitFor([&] { return (r = ifaceRing("ether1")).get(K_RING_COUNT, 0u) == 3u; })) << env.log();
  const vector<uint32_t>* d = r.find(K_RING_DATA);
  ASSERT_TRUE(d && d->size() == 9u);
  EXPECT_EQ(int64_t((*d)[6]) - int64_t((*d)[0]), spacing);
  // Uptime and wall clock are whole seconds read at slightly different
  // moments, so the offset taken at the latest update may differ by one
  // second from the offset before the restart.
  EXPECT_LE(std::abs(int64_t((*d)[0]) - int64_t((*b)[0])), 1);
  // The first counters after the restart prime again; the next period adds.
  ASSERT_TRUE(fakeRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(period("ether1", 4)) << env.log();
  r = ifaceRing("ether1");
  d = r.find(K_RING_DATA);
  EXPECT_EQ((*d)[10], 800u);
  EXPECT_GE(int64_t((*d)[9]) - int64_t((*d)[6]), 3600);
}

}  // namespace

namespace {

// Usage from [24,2] (KiB, kept in KiB with a scale of 1024) and health from
// [24,14]: a figure that makes no sense is no sample, a sensor value above
// 100000 reads 0, all zeros is no sample.
TEST_F(Sources, UsageAndHealthSamples) {
  zl::message usage;
  usage.set(zl::u32_id(6), 42u);
  usage.set(zl::u32_id(2), 8000000u);  // 8 GB of memory, in KiB
  usage.set(zl::u32_id(3), 2000000u);
  usage.set(zl::u32_id(10), 1000u);
  usage.set(zl::u32_id(11), 5000u);    // free above total: no disk sample
  ASSERT_TRUE(env.setRecord(24, 2, usage));
  zl::message sensors;
  for (uint32_t k = 1; k <= 7; ++k) sensors.set(zl::u32_id(k), k == 2 ? 100001u : k == 3 ? 100000u : 1000u * k);
  ASSERT_TRUE(env.setRecord(24, 14, sensors));
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_CM_RULES, rule()), 0u);
  ASSERT_NE(env.add(SERVICE, H_VT_RULES, rule()), 0u);

  auto ring = [&](unsigned handler, uint32_t cmd) {
    zl::message m;
    m.set(K_RING_INDEX, RING_DAY);
    m.set(K_CLIENT, v4("192.0.2.7"));
    return env.command(SERVICE, handler, cmd, m);
  };
  ASSERT_TRUE(waitFor([&] { return ring(H_CM_DATA, C_CPU_RING).get(K_RING_COUNT, 0u) >= 1; })) << env.log();
  ASSERT_TRUE(waitFor([&] { return ring(H_VOLT_DATA, C_VOLT_RING).get(K_RING_COUNT, 0u) >= 1; }, 3000) ||
              (env.advance(300), waitFor([&] { return ring(H_VOLT_DATA, C_VOLT_RING).get(K_RING_COUNT, 0u) >= 1; })))
      << env.log();

  struct Case {
    const char* what;
    unsigned handler;
    uint32_t cmd;
    std::vector<uint32_t> values;  // the values of the first record, empty = no record
    uint32_t scale;
  } cases[] = {
      {"CPU load", H_CM_DATA, C_CPU_RING, {42}, 0},
      {"used memory in KiB", H_CM_DATA, C_MEM_RING, {6000000}, 1024},
      {"disk with free above total", H_CM_DATA, C_DISK_RING, {}, 1024},
      {"voltages: 100001 reads 0, 100000 is kept", H_VOLT_DATA, C_VOLT_RING, {1000, 0, 100000, 4000}, 0},
      {"temperatures", H_TEMP_DATA, C_TEMP_RING, {5000, 6000, 7000}, 0},
  };
  for (const Case& c : cases) {
    zl::message r = ring(c.handler, c.cmd);
    EXPECT_EQ(r.get(K_RING_COUNT, 99u), c.values.empty() ? 0u : 1u) << c.what;
    const vector<uint32_t>* d = r.find(K_RING_DATA);
    ASSERT_TRUE(d) << c.what;
    std::vector<uint32_t> got;
    if (d->size() > 1) got.assign(d->begin() + 1, d->end());
    EXPECT_EQ(got, c.values) << c.what;
    EXPECT_EQ(r.get(K_SCALE, 0u), c.scale) << c.what;
  }
  EXPECT_EQ(ring(H_CM_DATA, C_MEM_RING).get(K_TOTAL, 0u), 8000000u);

  // All sensors zero, or no reply at all: no sample (never zeros).
  zl::message zeros;
  for (uint32_t k = 1; k <= 7; ++k) zeros.set(zl::u32_id(k), 0u);
  ASSERT_TRUE(env.setRecord(24, 14, zeros));
  ASSERT_TRUE(env.addRules(24, "{\"path\": [24, 2], \"cmd\": \"get\", \"fail\": 1}"));
  env.advance(300);
  ASSERT_TRUE(waitFor([&] { return env.log().find("all parameters are zero") != std::string::npos; })) << env.log();
  ASSERT_TRUE(waitFor([&] { return env.log().find("getUsage() error: scripted failure") != std::string::npos; }));
  EXPECT_EQ(ring(H_VOLT_DATA, C_VOLT_RING).get(K_RING_COUNT, 0u), 1u);
  EXPECT_EQ(ring(H_CM_DATA, C_CPU_RING).get(K_RING_COUNT, 0u), 1u);

  // Access: a rule for 10.0.0.0/8 only.
  zl::message narrow = rule();
  IPAddr net{0}, mask{0};
  net.fromStr("10.0.0.0", 8);
  mask.fromStr("255.0.0.0", 9);
  narrow.set(zl::be32_id(1), net);
  narrow.set(zl::be32_id(2), mask);
  zl::message all = env.command(SERVICE, H_CM_RULES, CMD_GETALL);
  for (const zl::message& o : *all.find(STD_LIST)) {
    zl::message upd = narrow;
    upd.set(STD_ID, o.get(STD_ID, 0u));
    ASSERT_TRUE(env.set(SERVICE, H_CM_RULES, upd));
  }
  EXPECT_EQ(ring(H_CM_DATA, C_CPU_RING).get(K_RING_COUNT, 0u), R_NO_ACCESS);
  zl::message ask;
  ask.set(K_CLIENT, v4("10.1.2.3"));
  EXPECT_EQ(env.command(SERVICE, H_CM_RULES, C_CM_ACCESS, ask).get(K_ACCESS, 0u), R_ALLOWED);
  ask.set(K_CLIENT, v4("11.1.2.3"));
  EXPECT_EQ(env.command(SERVICE, H_CM_RULES, C_CM_ACCESS, ask).get(K_ACCESS, 0u), R_NO_ACCESS);
}

// A year of daily periods fed in seconds by the test clock: the year ring
// takes one sample a day, the faster rings keep only their own span.
TEST_F(Sources, YearOfHistory) {
  ASSERT_TRUE(env.makeIfaces(1u));
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, rule()), 0u);
  ASSERT_TRUE(primed(1));
  for (unsigned day = 1; day <= 365; ++day) {
    env.advance(86400);
    ASSERT_TRUE(waitFor([&] { return samples("ether1", RING_YEAR) >= day; }, 10000)) << day;
  }
  struct Case {
    unsigned ring, expect;
  } cases[] = {{RING_DAY, 2}, {RING_WEEK, 8}, {RING_MONTH, 32}, {RING_YEAR, 365}};
  for (const Case& c : cases) {
    zl::message r = ifaceRing("ether1", c.ring);
    EXPECT_EQ(r.get(K_RING_COUNT, 0u), c.expect) << c.ring;
    const vector<uint32_t>* d = r.find(K_RING_DATA);
    ASSERT_TRUE(d);
    for (size_t i = 0; i < d->size(); i += 3) EXPECT_EQ((*d)[i + 1], 800u) << c.ring << " at " << i;
  }
}

}  // namespace

namespace {

// Queues: a static queue that is deleted and made again under a new id goes
// on with its history; a dynamic one that goes loses it.
TEST_F(Sources, QueueHistoryFollowsTheName) {
  auto queue = [&](const char* name, bool dynamic) {
    zl::message q;
    q.set(Q_NAME, name);
    if (dynamic) q.set(STD_DYNAMIC, true);
    return env.addGrowing(20, 9, q, 1000u);
  };
  unsigned q1 = queue("q1", false), q2 = queue("q2", true);
  ASSERT_TRUE(q1 && q2);
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_QUEUE_RULES, rule()), 0u);
  auto count = [&](const char* name) {
    zl::message m;
    m.set(K_RING_NAME, name);
    m.set(K_RING_INDEX, RING_DAY);
    m.set(K_CLIENT, v4("10.0.0.1"));
    return env.command(SERVICE, H_QUEUE_DATA, C_QUEUE_RING, m).get(K_RING_COUNT, 0u);
  };
  auto periodQ = [&](unsigned want) {
    env.advance(300);
    return waitFor([&] { return count("q1") >= want; });
  };
  ASSERT_TRUE(waitFor([&] { return count("q1") == 0 && count("q2") == 0; })) << env.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (unsigned n = 1; n <= 2; ++n) ASSERT_TRUE(periodQ(n)) << env.log();
  ASSERT_TRUE(waitFor([&] { return count("q2") == 2; }));

  ASSERT_TRUE(env.remove(20, 9, q1));
  ASSERT_TRUE(env.remove(20, 9, q2));
  ASSERT_TRUE(waitFor([&] { return count("q1") == R_NO_OBJECT && count("q2") == R_NO_OBJECT; })) << env.log();
  // Made again: ids 1 and 2 go to two other queues first, so q1 gets a new id.
  ASSERT_EQ(queue("x1", false), q1);
  ASSERT_EQ(queue("x2", false), q2);
  ASSERT_GT(queue("q1", false), q2);
  ASSERT_GT(queue("q2", true), q2);
  ASSERT_TRUE(waitFor([&] { return count("q1") == 2; })) << env.log();
  EXPECT_TRUE(waitFor([&] { return count("q2") == 0; }));
  EXPECT_NE(env.log().find("[Q static DEAD 1, inactive]"), std::string::npos);
  EXPECT_NE(env.log().find("[Q dynamic DEAD 2, remove]"), std::string::npos);
}

// Rules: disabling every rule stops the sampler; a stamp in the future holds
// recording back until the clock passes it.
TEST_F(Sources, DisabledRulesStopSamplingAndTheClockCheckHoldsRecording) {
  ASSERT_TRUE(env.makeIfaces(1u));
  env.startGraphing();
  unsigned id = env.add(SERVICE, H_IFACE_RULES, rule());
  ASSERT_TRUE(primed(1));
  ASSERT_TRUE(period("ether1", 1));
  zl::message off = rule();
  off.set(STD_ID, id);
  off.set(STD_DISABLED, true);
  ASSERT_TRUE(env.set(SERVICE, H_IFACE_RULES, off));
  ASSERT_TRUE(waitFor([&] { return env.log().find("IIODataCircle::stopUpdates()") != std::string::npos; }));
  unsigned reqs = env.netRequests();
  env.advance(900);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(env.netRequests(), reqs);
  EXPECT_EQ(samples("ether1"), R_NO_ACCESS);  // no enabled rule lets anyone look

  // Restart with a stored clock stamp an hour ahead of the wall clock (and,
  // as no rule was on at the start, without the old history).
  env.stopGraphing();
  zl::message stamp;
  {
    zl::Store s("/zelu/store/graphing/conf/main");
    stamp = s.get(0);
    stamp.set(zl::u32_id(2), uint32_t(zl::wallTime() + 3600));
    s.set(0, stamp);
    s.flush();
  }
  off.set(STD_DISABLED, false);
  env.startGraphing();
  ASSERT_TRUE(env.set(SERVICE, H_IFACE_RULES, off));
  ASSERT_TRUE(waitFor([&] { return env.log().find(" bad timer, setting timer for next check") != std::string::npos; }));
  env.advance(600);  // periods pass, but nothing is recorded yet
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(samples("ether1"), 0u) << env.log();
  reqs = env.netRequests();
  env.advance(3600);  // the clock catches up: the next check passes
  ASSERT_TRUE(waitFor([&] { return env.log().find(" clock ok") != std::string::npos; })) << env.log();
  ASSERT_TRUE(fakeRequests(reqs + 1));  // the period's listing
  ASSERT_TRUE(period("ether1", 1)) << env.log();
}

}  // namespace
