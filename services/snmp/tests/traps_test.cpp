// Traps received by net-snmp's snmptrapd: v1, v2c and v3 (authPriv), the
// warm-start trap, traps asked for on the bus with each value type, and the
// cases that send nothing, and link up and link down traps from the network
// configuration service's interface notices (a fake [20,0]).
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

class Traps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp() || netns::findProgram("snmptrapd").empty())
      GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools (snmptrapd)";
    std::string conf = env.root + "/trapd.conf";
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("authCommunity log quimbo\n"
          "createUser -e 0x8000c5b50465646765 alice SHA alicepass AES alicepriv\n"
          "authUser log alice\n",
          f);
    fclose(f);
    trapd = netns::spawnIn(0, {netns::findProgram("snmptrapd"), "-f", "-Lo", "-On", "-C", "-c", conf, "-p",
                               env.root + "/trapd.pid", "udp:162", "udp6:162"},
                           env.root + "/trapd.log");
    ASSERT_TRUE(snmptest::waitFor([&] { return trapLog().find("NET-SNMP version") != std::string::npos; }));
  }
  void TearDown() override { trapd.stop(); }
  std::string trapLog() { return snmptest::readText(env.root + "/trapd.log"); }
  // Asks for a trap of one variable and waits for `n` traps in all.
  bool trap(const std::vector<std::string>& fields, int n) {
    std::vector<std::string> args = {"34", "1"};
    args.insert(args.end(), fields.begin(), fields.end());
    env.zcon(args);
    return snmptest::waitFor([&] { return count(trapLog(), "1.3.6.1.4.1.50613.1.1.9") >= n; }, 3000);
  }
  // A trap request as the system service (bus service 24) sends it.
  void trapFromSystemService(const char* text) {
    setenv("ZL_SERVICE", "24", 1);
    zl::Looper* loop = new zl::Looper;
    unsetenv("ZL_SERVICE");
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{34});
    m.set(SYS_CMD, 1u);
    m.set(zl::string_id(1001), "1.3.6.1.2.1.1.5.0");
    m.set(zl::u32_id(1002), 4u);
    m.set(zl::string_id(1003), text);
    zl::message reply = loop->exchangeMessage(m, 3000);
    EXPECT_FALSE(reply.has(SYS_ERRNO));
    delete loop;
  }
  snmptest::Env env;
  netns::Process trapd;
};

TEST_F(Traps, EveryVersionAndValueType) {
  env.startAgent();
  env.zcon({"34", "set", "str:10=edge", "msg[]:26={ip:16=127.0.0.1}"});
  // v1: enterprise, specific number and the variable as asked for.
  struct Case {
    const char* type;
    const char* text;
    const char* shown;
  } cases[] = {
      {"4", "x", "= STRING: \"x\""},
      {"64", "192.168.1.1", "= IpAddress: 192.168.1.1"},
      {"2", "-5", "= INTEGER: -5"},
      {"65", "4000000000", "= Counter32: 4000000000"},
      {"67", "100", "= Timeticks: (100)"},
      {"6", "1.3.6.1.4.1.50613.7", "= OID: .1.3.6.1.4.1.50613.7"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(trap({"str:1001=1.3.6.1.2.1.1.5.0", std::string("u32:1002=") + c.type, std::string("str:1003=") + c.text},
                     ++n))
        << trapLog();
    std::string log = trapLog();
    EXPECT_NE(log.find(std::string(".1.3.6.1.2.1.1.5.0 ") + c.shown), std::string::npos) << c.type << "\n" << log;
  }
  std::string log = trapLog();
  EXPECT_EQ(count(log, "TRAP, SNMP v1, community quimbo"), n) << log;
  EXPECT_EQ(count(log, "Enterprise Specific Trap (1)"), n) << log;

  // v2c to an IPv4 and an IPv6 target: the trap OID ends in .0.1, and the
  // IPv4 one carries snmpTrapAddress.0.
  env.zcon({"34", "set", "u32:18=1", "msg[]:26={ip:16=127.0.0.1},{ip6:14=::1}"});
  ASSERT_TRUE(trap({"str:1001=1.3.6.1.2.1.1.6.0", "u32:1002=5"}, n += 2)) << trapLog();
  log = trapLog();
  EXPECT_EQ(count(log, ".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.50613.1.1.9.0.1"), 2) << log;
  EXPECT_EQ(count(log, ".1.3.6.1.6.3.18.1.3.0 = IpAddress: 127.0.0.1"), 1) << log;
  EXPECT_NE(log.find(".1.3.6.1.2.1.1.6.0 = NULL"), std::string::npos) << log;

  // v3 authPriv as the user alice, which the trap receiver knows.
  env.zcon({"34,1", "add", "str:5=alice", "u32:15=2", "u32:20=1", "u32:21=1", "str:11=alicepass",
            "str:12=alicepriv"});
  env.zcon({"34", "set", "u32:18=3", "u32:17=1", "msg[]:26={ip:16=127.0.0.1}"});
  ASSERT_TRUE(trap({"str:1001=1.3.6.1.2.1.1.5.0", "u32:1002=4", "str:1003=sealed"}, ++n)) << trapLog() << env.log();
  EXPECT_NE(trapLog().find("STRING: \"sealed\""), std::string::npos) << trapLog();
  // A type without a value sends the trap without that variable.
  ASSERT_TRUE(trap({"str:1001=1.3.6.1.2.1.1.5.0", "u32:1002=99", "str:1003=?"}, ++n)) << trapLog();
}

TEST_F(Traps, WarmStartAndWhatSendsNothing) {
  env.startAgent();
  // Nothing while there is no target, or when the agent is off.
  env.zcon({"34", "1", "str:1001=1.3.6.1.2.1.1.5.0", "u32:1002=4", "str:1003=lost"});
  env.zcon({"34", "set", "bool:1=false", "u32:18=1", "msg[]:26={ip:16=127.0.0.1}", "u32[]:19=0xABC0001"});
  env.zcon({"34", "1", "str:1001=1.3.6.1.2.1.1.5.0", "u32:1002=4", "str:1003=lost"});
  // The system service's requests need generator 0xABC0002 (not named now).
  env.zcon({"34", "set", "bool:1=true"});
  env.stopAgent();
  env.startAgent(false);
  // 5 s after the start: warmStart.
  ASSERT_TRUE(snmptest::waitFor([&] { return trapLog().find(".1.3.6.1.6.3.1.1.5.2") != std::string::npos; }, 8000))
      << trapLog();
  trapFromSystemService("lost");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(trapLog().find("lost"), std::string::npos) << trapLog();
  // With generator 0xABC0002 they go.
  env.zcon({"34", "set", "u32[]:19=0xABC0001,0xABC0002"});
  trapFromSystemService("allowed");
  EXPECT_TRUE(snmptest::waitFor([&] { return trapLog().find("\"allowed\"") != std::string::npos; }, 3000)) << trapLog();
  // The generator list.
  std::string list = env.zcon({"34,2", "getall"});
  EXPECT_NE(list.find("\"start-trap\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"temp-exception\""), std::string::npos) << list;
}

// Link traps: the interfaces' status at subscription time is the base, a
// repeated status sends nothing, the trap interfaces filter, and every
// version carries ifIndex, ifAdminStatus and ifOperStatus.
TEST_F(Traps, LinkUpAndDown) {
  env.startFake(20);
  env.zcon({"20,0", "add", "u32:0x10002=0", "u32:0x10003=0"});
  env.zcon({"20,0", "add", "u32:0x10002=0", "u32:0x10003=0x100", "bool:0x1000E=true"});
  env.startAgent();
  env.zcon({"34", "set", "msg[]:26={ip:16=127.0.0.1}", "u32[]:19=0,0xABC0002,0"});
  ASSERT_TRUE(snmptest::waitFor([&] { return env.tableCount(20, 0, 1) == 1u; })) << env.tableCount(20, 0, 1);
  EXPECT_NE(env.log().find("subscribed to interfaces"), std::string::npos) << env.log();
  auto notice = [&](const char* id, const char* status, bool running) {
    zl::message n;
    n.set(STD_ID, uint32_t(std::stoul(id, nullptr, 0)));
    n.set(zl::u32_id(0x10003), uint32_t(std::stoul(status, nullptr, 0)));
    n.set(zl::bool_id(0x1000E), running);
    ASSERT_TRUE(env.notify(20, 0, 0x10004, n));
  };
  auto traps = [&] { return count(trapLog(), ".1.3.6.1.2.1.2.2.1.1."); };

  struct Step {
    const char* version;  // settings field 18
    const char* id;
    const char* status;
    bool running;
    bool sends;
    const char* shows;  // in the trap's text
  } steps[] = {
      {"0", "1", "0x100", true, false, ""},  // as it was at subscription time
      {"0", "0", "0x100", true, true, "Link Up Trap (0)"},
      {"0", "0", "0x100", true, false, ""},  // the same status again
      {"1", "1", "0", false, true, ".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.6.3.1.1.5.3"},
      {"1", "1", "0x500", true, true, ".1.3.6.1.2.1.2.2.1.8.1 = INTEGER: 1"},
      {"3", "0", "0", false, true, ".1.3.6.1.2.1.2.2.1.8.0 = INTEGER: 2"},
  };
  env.zcon({"34", "set", "str:10=edge"});
  env.zcon({"34,1", "add", "str:5=alice", "u32:15=2", "u32:20=1", "u32:21=1", "str:11=alicepass",
            "str:12=alicepriv"});
  int sent = 0;
  for (const Step& s : steps) {
    env.zcon({"34", "set", std::string("u32:18=") + s.version, s.version[0] == '3' ? "u32:17=1" : "u32:17=0"});
    size_t before = trapLog().size();
    notice(s.id, s.status, s.running);
    if (s.sends) {
      ++sent;
      ASSERT_TRUE(snmptest::waitFor([&] { return traps() >= sent; }, 3000)) << s.id << " " << s.status << trapLog();
      std::string got = trapLog().substr(before);
      EXPECT_NE(got.find(s.shows), std::string::npos) << got;
      EXPECT_NE(got.find(std::string(".1.3.6.1.2.1.2.2.1.1.") + s.id + " = INTEGER: " + s.id), std::string::npos) << got;
    }
  }
  // Only interface 1 sends traps now; a notice for 0 sends none.
  env.zcon({"34", "set", "msg[]:24={u32:25=1}"});
  notice("0", "0x100", true);
  notice("1", "0", false);
  ASSERT_TRUE(snmptest::waitFor([&] { return traps() >= sent + 1; }, 3000)) << trapLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(traps(), sent + 1) << trapLog();
  EXPECT_EQ(count(trapLog(), ".1.3.6.1.2.1.2.2.1.1.0 = INTEGER: 0"), 2) << trapLog();
  // Without generator 0 the subscription ends.
  env.zcon({"34", "set", "u32[]:19=0xABC0002"});
  ASSERT_TRUE(snmptest::waitFor([&] { return env.tableCount(20, 0, 1) == 0u; }));
  EXPECT_NE(env.log().find("unsubscribed from interfaces"), std::string::npos);
  std::string list = env.zcon({"34,2", "getall"});
  EXPECT_NE(list.find("\"interfaces\""), std::string::npos) << list;
}

}  // namespace
