// Serial UPSes of the real program: upssim on a socat pty pair listed in the
// real portman's ports file; values read with the bus after each step, the
// protocol's edge cases and faults, the lease and its retries.
#include "services/ups/tests/ups_env.h"

namespace {

using upstest::count;
using upstest::waitFor;

class SerialUps : public ::testing::Test {
 protected:
  void start(const std::string& scenario = "{}") {
    env.startSystem();
    env.startPortman({"ttyS0"});
    env.startSim("ttyS0", scenario);
    env.startUps();
  }
  std::string z(std::vector<std::string> a) { return env.zcon(a); }
  zl::message ups(unsigned id = 1) { return env.upsObject(id); }
  uint32_t u32(unsigned key, unsigned id = 1) { return ups(id).get(zl::u32_id(key), 0xdeadu); }
  std::string text(unsigned key) { return ups().get(zl::string_id(key), string("?")).c_str(); }
  bool flag(unsigned key, bool dflt) { return ups().get(zl::bool_id(key), dflt); }
  bool valid(unsigned id = 1) {
    zl::message m = ups(id);
    return m.has(STD_ID) && !m.get(STD_INVALID, true);
  }
  void addUps(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"54,1", "add", "u32:26=1"};
    a.insert(a.end(), more.begin(), more.end());
    std::string out = z(a);
    ASSERT_EQ(out.find("error"), std::string::npos) << out << env.upsLog();
  }
  void waitValid() { ASSERT_TRUE(waitFor([&] { return valid(); }, 30000)) << env.upsLog(); }
  std::string sim() { return env.simLog("ttyS0"); }
  void tell(const std::string& line) { env.sim("ttyS0", line); }
  // The owners of port 1 as the manager lists them.
  std::string owners() {
    zl::message m;
    m.set(STD_ID, 1u);
    return env.cmd({52, 1}, CMD_GETOBJ, m).get(zl::string_id(2), string()).c_str();
  }
  // Another program (a fake service 99) takes or gives back port 1.
  bool other(uint32_t command) {
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{52, 1});
    req.set(SYS_CMD, command);
    req.set(STD_ID, 1u);
    req.set(zl::string_id(2), "other");
    zl::message send;
    send.set(zl::message_id(2), req);
    return !zl::isError(env.cmd({99}, faketable::CMD_FT_SEND, send));
  }
  void faultRestarts(const std::vector<std::string>& lines, const char* logged);
  upstest::Env env;
};

TEST_F(SerialUps, ValuesAfterEachStep) {
  start("{\"values\": {\"L\": \"230.4\", \"F\": \"49.98\"}}");
  addUps();
  waitValid();
  EXPECT_EQ(owners(), "UPS");
  struct Want {
    unsigned key;
    uint32_t number;
    const char* text;
  } wants[] = {
      {14, 23040, nullptr}, {15, 22950, nullptr}, {13, 2736, nullptr}, {12, 100, nullptr}, {21, 3150, nullptr},
      {16, 23, nullptr},    {17, 49, nullptr},    {18, 24, nullptr},   {23, 2700, nullptr},
  };
  for (const Want& w : wants) {
    EXPECT_TRUE(waitFor([&] { return u32(w.key) == w.number; }, 15000)) << w.key << " = " << u32(w.key);
  }
  EXPECT_EQ(text(8), "Smart-UPS 1500");
  EXPECT_EQ(text(9), "601.3.I");
  EXPECT_EQ(text(10), "AS0123456789");
  EXPECT_EQ(text(11), "07/23/19");
  EXPECT_EQ(text(22), "ok");
  EXPECT_TRUE(flag(4, false));
  // A new reading comes with the next monitor round.
  tell("set L 231.2");
  EXPECT_TRUE(waitFor([&] { return u32(14) == 23120; }, 20000)) << env.upsLog();
  // Mains fail: on battery at once, the cause asked.
  tell("set G R");
  tell("fail");
  ASSERT_TRUE(waitFor([&] { return !flag(4, true); })) << env.upsLog();
  EXPECT_TRUE(waitFor([&] { return text(20) == "Unacceptable utility voltage rate of change"; })) << env.upsLog();
  EXPECT_TRUE(waitFor([&] { return flag(3, false); }, 20000));  // status 'Q' says so too
  tell("restore");
  ASSERT_TRUE(waitFor([&] { return flag(4, false); })) << env.upsLog();
}

TEST_F(SerialUps, UnsupportedAndCapabilities) {
  // 'F' answers NA: never asked again. The capability list lacks 'O'.
  start("{\"na\": \"F\", \"caps\": \"YaQ\\u0001nbmgLPFjCBfkXAWD-G\"}");
  addUps();
  waitValid();
  ASSERT_TRUE(waitFor([&] { return count(env.upsLog(), "UPS: SERIAL: adding monitor actions") >= 3; }, 30000))
      << env.upsLog();
  EXPECT_EQ(count(sim(), "cmd 46 F"), 1u) << sim();
  EXPECT_EQ(count(sim(), "cmd 4f O"), 0u) << sim();
  EXPECT_NE(env.upsLog().find("Skipping 4f because of capabilities: "), std::string::npos) << env.upsLog();
  EXPECT_FALSE(ups().has(zl::u32_id(15)));
  EXPECT_EQ(u32(14), 23040u);
}

TEST_F(SerialUps, NoticesAroundAnAnswer) {
  start();
  addUps();
  waitValid();
  ASSERT_TRUE(waitFor([&] { return u32(14) == 23040; }, 15000));
  // '!' in front of an answer in the same write: handled, and the answer
  // still read.
  tell("set L 229.1");
  tell("before !");
  ASSERT_TRUE(waitFor([&] { return !flag(4, true); }, 15000)) << env.upsLog();
  EXPECT_TRUE(waitFor([&] { return u32(14) == 22910; }, 15000)) << env.upsLog();
  // A second '!' while on battery changes nothing.
  tell("fail");
  ASSERT_TRUE(waitFor([&] { return count(sim(), "ctl fail") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count(env.upsLog(), "serial UPS power failed"), 1u) << env.upsLog();
  // '$' right behind an answer's CR LF.
  tell("set L 230.0");
  tell("after $");
  ASSERT_TRUE(waitFor([&] { return flag(4, false); }, 15000)) << env.upsLog();
  EXPECT_TRUE(waitFor([&] { return u32(14) == 23000; }, 15000)) << env.upsLog();
  EXPECT_TRUE(valid());
}

TEST_F(SerialUps, SilenceThreeTriesThenDrop) {
  start();
  addUps();
  waitValid();
  size_t mark = sim().size();
  tell("silent 1");
  // Every command goes out three times, a second apart, then the next.
  ASSERT_TRUE(waitFor([&] { return count(sim().substr(mark), "cmd ") >= 7; }, 20000)) << sim();
  std::string tail = sim().substr(mark);
  std::vector<std::string> cmds;
  for (size_t p = tail.find("cmd "); p != std::string::npos; p = tail.find("cmd ", p + 1))
    cmds.push_back(tail.substr(p, 6));
  ASSERT_GE(cmds.size(), 7u);
  // The first full run after "silent" began: three of one, then another.
  size_t i = 1;
  while (i < cmds.size() && cmds[i] == cmds[i - 1]) ++i;
  ASSERT_LT(i + 3, cmds.size()) << tail;
  EXPECT_EQ(cmds[i], cmds[i + 1]) << tail;
  EXPECT_EQ(cmds[i], cmds[i + 2]) << tail;
  EXPECT_NE(cmds[i], cmds[i + 3]) << tail;
  tell("silent 0");
  tell("set L 228.0");
  EXPECT_TRUE(waitFor([&] { return valid() && u32(14) == 22800; }, 30000)) << env.upsLog();
}

// A fault makes the UPS invalid: the port is given back and taken again
// 5 s later, and the UPS reads again.
void SerialUps::faultRestarts(const std::vector<std::string>& lines, const char* logged) {
  start();
  addUps();
  waitValid();
  for (const std::string& l : lines) tell(l);
  ASSERT_TRUE(waitFor([&] { return ups().get(STD_INVALID, false); }, 20000)) << env.upsLog();
  auto invalidAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor([&] { return owners().empty(); }, 5000));
  if (logged) {
    EXPECT_NE(env.upsLog().find(logged), std::string::npos) << env.upsLog();
  }
  tell("set L 230.4");
  tell("unstuck");
  ASSERT_TRUE(waitFor([&] { return count(env.upsLog(), "retry acquire port") >= 1; }, 20000)) << env.upsLog();
  EXPECT_GE(std::chrono::steady_clock::now() - invalidAt, std::chrono::milliseconds(4000));
  ASSERT_TRUE(waitFor([&] { return valid() && owners() == "UPS" && u32(14) == 23040; }, 30000)) << env.upsLog();
}

TEST_F(SerialUps, TwoLinesInOneRead) { faultRestarts({"double"}, nullptr); }

TEST_F(SerialUps, ReplyPastTheBuffer) { faultRestarts({"set L " + std::string(600, '7')}, nullptr); }

// Output stops: the queue does not move between two monitor ticks.
TEST_F(SerialUps, StuckQueue) { faultRestarts({"stuck"}, "UPS: SERIAL: data was not processed @ uptime: "); }

TEST_F(SerialUps, GarbageAnswer) {
  start();
  addUps();
  waitValid();
  // An answer no parser takes stores 0 and the UPS carries on.
  tell("garbage");
  ASSERT_TRUE(waitFor([&] { return sim().find("ctl garbage") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(waitFor([&] { return valid() && u32(14) == 23040 && u32(12) == 100; }, 20000)) << env.upsLog();
}

TEST_F(SerialUps, AcquireRefusedIsRetried) {
  env.startSystem();
  env.startPortman({"ttyS0"});
  env.startSim("ttyS0");
  env.startUps();
  env.startFake(99, "{\"tables\": [{\"handler\": 1}]}\n");
  // Another program holds the port: the add is refused with the manager's
  // error.
  ASSERT_TRUE(other(1));
  std::string out = z({"54,1", "add", "u32:26=1"});
  EXPECT_NE(out.find("error"), std::string::npos) << out;
  // A disabled UPS enabled while the port is busy: accepted, and retried
  // until the port is free.
  ASSERT_EQ(z({"54,1", "add", "u32:26=1", "STD_DISABLED=true"}).find("error"), std::string::npos);
  EXPECT_EQ(z({"54,1", "setobj", "STD_ID=1", "STD_DISABLED=false"}).find("error"), std::string::npos);
  EXPECT_TRUE(ups().get(STD_INVALID, false));
  ASSERT_TRUE(other(2));
  EXPECT_TRUE(waitFor([&] { return valid() && owners() == "UPS"; }, 30000)) << env.upsLog();
  // At restore: the port is taken by another, the UPS retries every 5 s.
  env.stopUps();
  ASSERT_TRUE(waitFor([&] { return owners().empty(); }, 5000));
  ASSERT_TRUE(other(1));
  env.startUps();
  ASSERT_TRUE(waitFor([&] { return count(env.upsLog(), "retry acquire port") >= 1; }, 20000)) << env.upsLog();
  EXPECT_TRUE(ups().get(STD_INVALID, false));
  ASSERT_TRUE(other(2));
  EXPECT_TRUE(waitFor([&] { return valid() && owners() == "UPS"; }, 30000)) << env.upsLog();
}

TEST_F(SerialUps, RemovedWhileSettling) {
  start();
  // Added and removed within the second the line settles: nothing is sent,
  // the port is given back, and the loop served the removal meanwhile.
  zl::message add;
  add.set(zl::u32_id(26), 1u);
  zl::message r = env.cmd({54, 1}, CMD_ADDOBJ, add);
  ASSERT_FALSE(zl::isError(r));
  zl::message rm;
  rm.set(STD_ID, r.get(STD_ID, 0u));
  ASSERT_FALSE(zl::isError(env.cmd({54, 1}, CMD_REMOVEOBJ, rm)));
  EXPECT_TRUE(waitFor([&] { return owners().empty(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(count(sim(), "cmd "), 0u) << sim();
}

TEST_F(SerialUps, CommandsAndAlarmStepping) {
  start("{\"alarm\": \"0\", \"values\": {\"f\": \"099.0\"}}");
  addUps({"u32:24=2"});
  waitValid();
  // The alarm is stepped once per monitor round until it reads back "L".
  EXPECT_TRUE(waitFor([&] { return u32(24) == 2; }, 40000)) << env.upsLog();
  EXPECT_EQ(count(sim(), "cmd 2d -"), 2u) << sim();
  EXPECT_NE(env.upsLog().find("UPS: SERIAL: alarm settings dont match: from ups: 0, need: 2"), std::string::npos);
  std::string out = z({"54,1", "2", "STD_ID=1"});
  EXPECT_NE(out.find("Run Time Calibration can only be run at 100% battery charge!"), std::string::npos) << out;
  tell("set f 100.0");
  ASSERT_TRUE(waitFor([&] { return u32(12) == 100; }, 20000));
  struct Case {
    const char* command;
    const char* sent;
  } cases[] = {{"1", "cmd 41 A"}, {"2", "cmd 44 D"}, {"3", "cmd 57 W"}};
  for (const Case& c : cases) {
    EXPECT_EQ(z({"54,1", c.command, "STD_ID=1"}).find("error"), std::string::npos) << c.command;
    EXPECT_TRUE(waitFor([&] { return sim().find(c.sent) != std::string::npos; }, 10000)) << c.sent << sim();
  }
  EXPECT_NE(z({"54,1", "9", "STD_ID=1"}).find("Command not found"), std::string::npos);
}

TEST_F(SerialUps, PowerPolicyWithSmallLimits) {
  start();
  addUps({"u32:19=3"});
  waitValid();
  EXPECT_FALSE(ups().has(zl::u32_id(32)));
  tell("fail");
  ASSERT_TRUE(waitFor([&] { return !flag(4, true); })) << env.upsLog();
  uint32_t first = u32(32);
  EXPECT_LE(first, 3u);
  EXPECT_TRUE(waitFor([&] { return u32(32) < first; }, 5000));
  ASSERT_TRUE(waitFor([&] { return u32(32) == 0; }, 5000));
  // From the first monitor tick after 3 s on battery: a power-down and the
  // one-line file at every tick.
  ASSERT_TRUE(waitFor([&] { return env.powerDowns() >= 2; }, 20000)) << env.upsLog();
  EXPECT_EQ(upstest::readText(env.path("/ram/POWER")), "serial " + env.dev("ttyS0") + "\n");
  EXPECT_EQ(count(env.upsLog(), "wrote: " + env.path("/ram/POWER") + ", ups type: serial upsStrPort: " + env.dev("ttyS0")),
            env.powerDowns());
  EXPECT_NE(env.upsLog().find(", hibernating..."), std::string::npos);
  tell("restore");
  ASSERT_TRUE(waitFor([&] { return flag(4, false); })) << env.upsLog();
  unsigned downs = env.powerDowns();
  size_t ticks = count(env.upsLog(), "UPS: SERIAL: actionQueue.size(): ");
  ASSERT_TRUE(waitFor([&] { return count(env.upsLog(), "UPS: SERIAL: actionQueue.size(): ") >= ticks + 2; }, 20000));
  EXPECT_EQ(env.powerDowns(), downs);
  EXPECT_FALSE(ups().has(zl::u32_id(32)));
}

}  // namespace
