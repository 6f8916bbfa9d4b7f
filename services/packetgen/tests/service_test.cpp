// The service's life: a missing engine keeps the service running, a restart
// comes back stopped with its stores, the device-mode gate stops commands
// 1, 3 and 6 only, handler 1's get-all of the stream statistics, and the
// history trim of the statistics tables.
#include <signal.h>

#include <set>

#include "services/packetgen/tests/pgen_env.h"

using namespace pgtest;

namespace {

// Builds a start request that names its template directly, so no stored stream is needed. Each
// array holds one element, and keys 13 and 14 carry the same length.
zl::message byTemplate(unsigned tmpl, unsigned len) {
  zl::message m;
  m.set(zl::u32_array_id(17), vector<uint32_t>{tmpl});
  m.set(zl::u32_array_id(13), vector<uint32_t>{len});
  m.set(zl::u32_array_id(14), vector<uint32_t>{len});
  m.set(zl::u32_array_id(15), vector<uint32_t>{200});
  return m;
}

TEST(Service, MissingEngineKeepsTheServiceRunning) {
  Env env;
  if (!env.setUp(false)) GTEST_SKIP() << "needs root and network namespaces";
  env.startGenerator();
  zl::message cfg = env.command(1, CMD_GET);
  EXPECT_FALSE(cfg.has(zl::string_id(4))) << "no range text without the timestamp rate";
  EXPECT_EQ(cfg.get(zl::u32_id(3), 0u), 64u);
  unsigned port = env.port(env.va);
  ASSERT_TRUE(env.portValid(port));
  unsigned tmpl = env.addId(6, env.udpTemplate(port));
  zl::message r = env.command(1, 1, byTemplate(tmpl, 100));
  EXPECT_STREQ(zl::getError(r).c_str(), "could not open morvane device: 2");
  EXPECT_TRUE(env.gen.running()) << "the service ended without its engine";
  // Reading with a default of true makes a reply without key 1 fail as well, so the service has to
  // report itself stopped.
  EXPECT_FALSE(env.command(1, CMD_GET).get(zl::bool_id(1), true));
  zl::message route;
  route.set(zl::be32_id(2), 0x0100000au);
  EXPECT_STREQ(env.command(1, 4, route).get(zl::string_id(3), string()).c_str(), "failed");

  // Once the engine is there, the same start runs.
  env.startEngine();
  // The service is not restarted in between, so it has to try the engine again at each start
  // instead of remembering the first failure.
  r = env.command(1, 1, byTemplate(tmpl, 100));
  EXPECT_EQ(r.get(STD_ID, 0u), 1u) << zl::getError(r).c_str() << env.log();
  EXPECT_TRUE(env.command(1, CMD_GET).has(zl::string_id(4)));
  env.command(1, 2);
}

TEST(Service, RestartComesBackStoppedWithItsStores) {
  Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  env.startGenerator();
  unsigned port = env.port(env.va);
  ASSERT_TRUE(env.portValid(port));
  unsigned tmpl = env.addId(6, env.udpTemplate(port));
  // This stream is stored under handler 2, which is why the start further down needs no arguments.
  unsigned stream = env.addId(2, env.stream(tmpl, 100, 100, 100, 0));
  zl::message set;
  set.set(zl::u32_id(5), 9u);
  set.set(zl::u32_id(7), 50u);
  ASSERT_FALSE(zl::isError(env.command(1, CMD_SET, set)));
  ASSERT_EQ(env.command(1, 1).get(STD_ID, 0u), 1u) << env.log();
  ASSERT_TRUE(env.command(1, CMD_GET).get(zl::bool_id(1), false));

  // SIGKILL leaves no chance to save on exit, so the files checked next must have been written
  // while the service was running.
  kill(env.gen.pid(), SIGKILL);
  env.gen.stop();
  for (const char* f : {"traffic-generator-config", "trafic-generator-streams", "traffic-generator-ports",
                        "traffic-generator-raw-packet-templates"})
    EXPECT_TRUE(fileExists(env.root + "/zelu/store/" + f)) << f;
  // The killed process could not clean up after itself, so its bus entry is removed before the
  // next instance starts.
  unlink((env.root + "/ram/zlbus/165").c_str());
  env.startGenerator();
  zl::message cfg = env.command(1, CMD_GET);
  EXPECT_FALSE(cfg.get(zl::bool_id(1), true)) << "came back running";
  EXPECT_EQ(cfg.get(zl::u32_id(5), 0u), 9u);
  EXPECT_EQ(cfg.get(zl::u32_id(7), 0u), 50u);
  // The stream refers to its template by id, so both have to come back under the ids they had
  // before the kill.
  EXPECT_EQ(env.get(2, stream).get(zl::u32_id(8), 0u), tmpl);
  EXPECT_FALSE(env.get(2, stream).get(STD_INVALID, true));
  EXPECT_EQ(env.get(6, tmpl).get(zl::u32_id(3), 0u), 42u);
  EXPECT_TRUE(env.portValid(port));
  // Stopped means a stop sends nothing and answers empty.
  EXPECT_FALSE(zl::isError(env.command(1, 2)));
}

TEST(Service, DeviceModeGatesCommandsOneThreeAndSix) {
  Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  env.startGenerator();
  // Writes a 20-byte mode file in which only bytes 1 and 11 vary; the others stay 1.
  auto mode = [&](unsigned char flagged, unsigned char generator) {
    std::string bytes(20, '\1');
    bytes[1] = char(flagged);
    bytes[11] = char(generator);
    writeText(env.root + "/ram/omxmode", bytes);
  };
  zl::message inject;
  inject.set(zl::u32_id(1), env.va);
  inject.set(zl::string_id(2), "ffffffffffff0200000000010800");
  zl::message pcap;
  pcap.set(zl::u32_id(1), env.va);
  zl::message route;
  route.set(zl::be32_id(2), 0x0100000au);
  struct Cmd {
    uint32_t cmd;
    zl::message req;
    bool gated;
  };
  std::vector<Cmd> cmds = {{1, zl::message(), true}, {2, zl::message(), false}, {3, inject, true},
                           {4, route, false},         {5, zl::message(), false}, {6, pcap, true},
                           {7, zl::message(), false}, {8, zl::message(), false}};
  for (int state = 0; state < 2; ++state) {
    if (state == 0)
      mode(0, 0);
    else
      mode(1, 1);
    for (const Cmd& c : cmds) {
      zl::message r = env.command(1, c.cmd, c.req);
      if (c.gated) {
        EXPECT_TRUE(zl::isError(r)) << c.cmd;
        // State 0 has the switch off and must answer bad mode. State 1 has the switch on but the
        // flag set, and must answer tainted, so the flag refuses the command whatever the switch
        // says.
        zl::message want = state == 0 ? zl::badmodeMsg() : zl::taintedMsg();
        EXPECT_EQ(zl::getErrno(r), zl::getErrno(want)) << c.cmd;
        EXPECT_STREQ(zl::getError(r).c_str(), zl::getError(want).c_str()) << c.cmd;
      } else {
        // Ungated commands may still fail for reasons of their own, since some are sent with an
        // empty request; only the bad-mode number is ruled out.
        EXPECT_NE(zl::getErrno(r), zl::getErrno(zl::badmodeMsg())) << c.cmd;
      }
    }
  }
  env.command(1, 7);
  // The generator's switch on and not flagged: the gate opens.
  mode(0, 1);
  // An error from the start itself shows that the request got past the gate, as no stream was
  // added in this test.
  zl::message r = env.command(1, 1);
  EXPECT_STREQ(zl::getError(r).c_str(), "no streams defined");
}

TEST(Service, StatisticsListingOfHandlerOne) {
  Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  env.startGenerator();
  unsigned port = env.port(env.va);
  ASSERT_TRUE(env.portValid(port));
  unsigned tmpl = env.addId(6, env.udpTemplate(port));
  zl::message req = byTemplate(tmpl, 100);
  req.set(zl::u32_id(6), 0u);
  ASSERT_EQ(env.command(1, 1, req).get(STD_ID, 0u), 1u) << env.log();
  // A few intervals of rows.
  ASSERT_TRUE(waitFor([&] { return env.all(4).size() >= 4; }, 20000)) << env.log();
  // Traffic is stopped first so that both listings compared below see the same rows.
  env.command(1, 2);
  std::vector<zl::message> rows = env.all(4);
  zl::message list;
  list.set(STD_ID, 1u);
  zl::message page = env.command(1, CMD_GETALL, list);
  // got points into page, so it holds only until page is assigned again; the second listing has to
  // look it up anew.
  const vector<zl::message>* got = page.find(STD_LIST);
  ASSERT_TRUE(got && !got->empty());
  // The differing defaults, 0 and 1, keep two missing ids from comparing equal.
  EXPECT_EQ((*got)[0].get(STD_ID, 0u), rows[0].get(STD_ID, 1u)) << "recent intervals 0 lists from the start";

  zl::message other;
  other.set(STD_ID, 2u);
  EXPECT_STREQ(zl::getError(env.command(1, CMD_GETALL, other)).c_str(), "unknown id");

  // With recent intervals 2 the first page starts two rows before the end.
  req.set(zl::u32_id(6), 2u);
  ASSERT_EQ(env.command(1, 1, req).get(STD_ID, 0u), 1u);
  ASSERT_TRUE(waitFor([&] { return env.all(4).size() >= 4; }, 20000));
  env.command(1, 2);
  rows = env.all(4);
  page = env.command(1, CMD_GETALL, list);
  got = page.find(STD_LIST);
  ASSERT_TRUE(got && got->size() == 2) << page.dump2().c_str();
  // With six rows, for example, the page holds rows 4 and 5, so its first id is that of index 4.
  EXPECT_EQ((*got)[0].get(STD_ID, 0u), rows[rows.size() - 2].get(STD_ID, 1u));
  // Bus writes to the statistics are refused.
  zl::message add;
  add.set(zl::u32_id(101), 1u);
  EXPECT_EQ(zl::getErrno(env.command(4, CMD_ADDOBJ, add)), ERR_NOTIMP);
}

// With a history of two intervals, every poll past the second drops the
// oldest interval's rows from the stream, port and raw tables alike; the
// total rows stay.
TEST(Service, HistoryKeepsTheLastIntervalsInAllThreeTables) {
  Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  env.startGenerator();
  zl::message cfg;
  cfg.set(zl::u32_id(7), 2u);
  ASSERT_FALSE(zl::isError(env.command(1, CMD_SET, cfg)));
  unsigned port = env.port(env.va);
  ASSERT_TRUE(env.portValid(port));
  unsigned tmpl = env.addId(6, env.udpTemplate(port));
  ASSERT_EQ(env.command(1, 1, byTemplate(tmpl, 100)).get(STD_ID, 0u), 1u) << env.log();
  // Marks a total row: one whose key 101 is all ones or absent, as the same value serves as the
  // default when the key is read.
  const uint32_t ALL = 0xffffffffu;
  // Collects the distinct interval numbers of one table and reports through total whether it has
  // total rows. The flag is reset on each call, so a polling caller sees the latest state.
  auto intervals = [&](unsigned handler, bool* total) {
    std::set<uint32_t> seen;
    *total = false;
    for (const zl::message& m : env.all(handler)) {
      uint32_t g = m.get(zl::u32_id(101), ALL);
      if (g == ALL)
        *total = true;
      else
        seen.insert(g);
    }
    return seen;
  };
  bool total = false;
  // Wait for the fifth interval: by then three older ones were dropped.
  ASSERT_TRUE(waitFor([&] {
    std::set<uint32_t> s = intervals(4, &total);
    // The set is sorted and intervals count from 0, so a highest number of 4 means the fifth
    // interval has been stored.
    return !s.empty() && *s.rbegin() >= 4;
  }, 30000)) << env.log();
  // Stopping before the tables are read keeps a further poll from trimming one of them between the
  // reads.
  env.command(1, 2);
  for (unsigned handler : {3u, 4u, 5u}) {
    std::set<uint32_t> s = intervals(handler, &total);
    SCOPED_TRACE(handler);
    EXPECT_TRUE(total) << "total rows are kept";
    ASSERT_FALSE(s.empty());
    EXPECT_LE(s.size(), 2u);
    // With 4 as the highest interval and two kept, 3 and 4 remain; a poll before the stop can only
    // raise the lowest.
    EXPECT_GE(*s.begin(), 3u) << "the oldest intervals are gone";
  }
}

}  // namespace
