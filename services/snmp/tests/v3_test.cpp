// SNMPv3 with the user-based security model, asked by the net-snmp tools:
// every level and protocol, the Reports for failed checks, and what becomes
// of the users' passwords.
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

class V3 : public ::testing::Test {
 protected:
  // The engine ID is set before the users are added, because their keys are localized for it;
  // EngineIdChangeNeedsThePasswords shows that a later change is refused without their passwords.
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    env.startAgent();
    env.zcon({"34", "set", "str:10=edge"});
    // Field 15 is the security level, 2 for authPriv, 1 for authNoPriv, absent for none. Field 20
    // picks SHA (1) or MD5 (0), field 21 AES (1) or DES (0); 11 and 12 are the two passwords and
    // bool 7 gives write access.
    addUser({"str:5=alice", "u32:15=2", "u32:20=1", "u32:21=1", "str:11=alicepass", "str:12=alicepriv", "bool:7=true"});
    addUser({"str:5=bob", "u32:15=1", "u32:20=0", "str:11=bobpassword"});
    addUser({"str:5=carol", "u32:15=2", "u32:20=0", "u32:21=0", "str:11=carolpass", "str:12=carolpriv"});
    // Later tests address rows by number, dave as STD_ID=4, so the order of these adds matters.
    addUser({"str:5=dave"});
  }
  // Must return void, since ASSERT_EQ expands to a plain return; that return leaves only this
  // helper, not SetUp.
  void addUser(std::vector<std::string> fields) {
    fields.insert(fields.begin(), {"34,1", "add"});
    std::string out = env.zcon(fields);
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
  }
  std::vector<std::string> alice() {
    return {"-v3", "-l", "authPriv", "-u", "alice", "-a", "SHA", "-A", "alicepass", "-x", "AES", "-X", "alicepriv"};
  }
  // Puts the security options before the host and OIDs, so one request can be repeated with
  // different users.
  std::string tool(const char* name, std::vector<std::string> sec, std::vector<std::string> rest) {
    std::vector<std::string> args = {name};
    args.insert(args.end(), sec.begin(), sec.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return env.snmp(args);
  }
  snmptest::Env env;
};

// The uptime is in hundredths of a second: 123400 is 1234 s, or 20 min 34 s. The services value 78
// is 64+8+4+2, the bits for layers 7, 4, 3 and 2.
const char kWalk[] =
    ".1.3.6.1.2.1.1.1.0 = STRING: \"Ombrelix 7.1test\"\n"
    ".1.3.6.1.2.1.1.2.0 = OID: .1.3.6.1.4.1.50613.1\n"
    ".1.3.6.1.2.1.1.3.0 = Timeticks: (123400) 0:20:34.00\n"
    ".1.3.6.1.2.1.1.4.0 = \"\"\n"
    ".1.3.6.1.2.1.1.5.0 = STRING: \"router1\"\n"
    ".1.3.6.1.2.1.1.6.0 = \"\"\n"
    ".1.3.6.1.2.1.1.7.0 = INTEGER: 78\n";

TEST_F(V3, EveryLevelAndProtocol) {
  struct Case {
    std::vector<std::string> sec;
  } cases[] = {
      {alice()},
      {{"-v3", "-l", "authNoPriv", "-u", "bob", "-a", "MD5", "-A", "bobpassword"}},
      {{"-v3", "-l", "authPriv", "-u", "carol", "-a", "MD5", "-A", "carolpass", "-x", "DES", "-X", "carolpriv"}},
      {{"-v3", "-l", "noAuthNoPriv", "-u", "dave"}},
  };
  for (const Case& c : cases) {
    // The plain walk asks with GetNext over IPv4, the next one with GetBulk over IPv6; both must
    // give the same text. Index 4 of the options is the user name.
    EXPECT_EQ(tool("snmpwalk", c.sec, {"127.0.0.1", "1.3.6.1.2.1.1"}), kWalk) << c.sec[4];
    EXPECT_EQ(tool("snmpbulkwalk", c.sec, {"udp6:[::1]", "1.3.6.1.2.1.1"}), kWalk) << c.sec[4];
  }
  // The engine ID the manager discovered is the agent's.
  std::string out = tool("snmpget", alice(), {"127.0.0.1", "1.3.6.1.6.3.10.2.1.1.0"});
  // 80 00 C5 B5 is enterprise 50613 (0xC5B5) with the top bit set, 04 marks a text format, and 65
  // 64 67 65 spells "edge".
  EXPECT_EQ(out, ".1.3.6.1.6.3.10.2.1.1.0 = Hex-STRING: 80 00 C5 B5 04 65 64 67 65 \n");
  // alice may write, carol may not.
  out = tool("snmpset", alice(), {"127.0.0.1", "1.3.6.1.2.1.1.5.0", "s", "core-1"});
  // This changes the system name, so it has to come after the walks that expect "router1".
  EXPECT_EQ(out, ".1.3.6.1.2.1.1.5.0 = STRING: \"core-1\"\n");
  // Case 2 is carol, who was added without bool 7.
  out = tool("snmpset", cases[2].sec, {"127.0.0.1", "1.3.6.1.2.1.1.5.0", "s", "x"});
  EXPECT_NE(out.find("readOnly"), std::string::npos) << out;
}

TEST_F(V3, FailedChecksAreReported) {
  // Each row breaks one thing about a valid request. A wrong privacy password still passes
  // authentication, so it ends as a decryption error; a level below the user's own is refused and
  // not quietly accepted.
  struct Case {
    std::vector<std::string> sec;
    const char* error;
  } cases[] = {
      {{"-v3", "-l", "authPriv", "-u", "alice", "-a", "SHA", "-A", "wrongpass", "-x", "AES", "-X", "alicepriv"},
       "Authentication failure"},
      {{"-v3", "-l", "authPriv", "-u", "alice", "-a", "MD5", "-A", "alicepass", "-x", "AES", "-X", "alicepriv"},
       "Authentication failure"},
      {{"-v3", "-l", "authPriv", "-u", "alice", "-a", "SHA", "-A", "alicepass", "-x", "AES", "-X", "wrongpriv"},
       "Decryption error"},
      {{"-v3", "-l", "authNoPriv", "-u", "alice", "-a", "SHA", "-A", "alicepass"}, "Unsupported security level"},
      {{"-v3", "-l", "noAuthNoPriv", "-u", "bob"}, "Unsupported security level"},
      {{"-v3", "-l", "authPriv", "-u", "mallory", "-a", "SHA", "-A", "whatever1", "-x", "AES", "-X", "whatever2"},
       "Unknown user name"},
      {{"-v3", "-l", "noAuthNoPriv", "-u", "mallory"}, "Unknown user name"},
      // v1/v2c communities are not v3 users' business.
      {{"-v2c", "-c", "alice"}, "Timeout"},
  };
  for (const Case& c : cases) {
    std::string out = tool("snmpget", c.sec, {"127.0.0.1", "1.3.6.1.2.1.1.7.0"});
    EXPECT_NE(out.find(c.error), std::string::npos) << c.sec[2] << " " << c.sec[4] << ": " << out;
  }
  // A user limited to 192.168.0.0/16 is unknown to 127.0.0.1.
  env.zcon({"34,1", "setobj", "STD_ID=4", "msg[]:27={ip:8=192.168.0.0,ip:9=255.255.0.0}"});
  std::string out = tool("snmpget", {"-v3", "-l", "noAuthNoPriv", "-u", "dave"}, {"127.0.0.1", "1.3.6.1.2.1.1.7.0"});
  EXPECT_NE(out.find("Unknown user name"), std::string::npos) << out;
}

TEST_F(V3, PasswordsAreNeverKept) {
  std::string rows = env.zcon({"34,1", "getall"});
  EXPECT_EQ(rows.find("alicepass"), std::string::npos) << rows;
  // 0xb is field 11, the authentication password: the field itself must be missing from the rows,
  // not just its text.
  EXPECT_EQ(rows.find("0xb str"), std::string::npos) << rows;
  std::string store = snmptest::readText(env.root + "/zelu/store/snmp-communities");
  // Searching an empty text would find no password either, so the store must be shown to hold
  // something first.
  EXPECT_FALSE(store.empty());
  for (const char* p : {"alicepass", "alicepriv", "bobpassword", "carolpriv"}) {
    EXPECT_EQ(store.find(p), std::string::npos) << p;
    EXPECT_EQ(env.log().find(p), std::string::npos) << p;
  }
  // Empty or short passwords are refused.
  for (const char* f : {"str:11=", "str:11=seven77", "str:12=short"}) {
    // "seven77" has seven characters, one under the minimum. The same name can be used each time
    // because every add is refused.
    std::string out = env.zcon({"34,1", "add", "str:5=erin", "u32:15=1", f});
    EXPECT_NE(out.find("v3 passwords need at least 8 characters"), std::string::npos) << f << ": " << out;
  }
  // A new protocol without the passwords again is refused.
  std::string out = env.zcon({"34,1", "setobj", "STD_ID=2", "u32:20=1"});
  // A stored key is the result of a hash over the password, so an MD5 key cannot be turned into a
  // SHA key.
  EXPECT_NE(out.find("needs the passwords again"), std::string::npos) << out;

  // The keys live through a restart.
  env.stopAgent();
  env.startAgent();
  // An authPriv answer needs both of alice's keys, so this fails if either one was lost from the
  // store.
  EXPECT_EQ(tool("snmpget", alice(), {"127.0.0.1", "1.3.6.1.2.1.1.7.0"}), ".1.3.6.1.2.1.1.7.0 = INTEGER: 78\n");
}

// Only keys localized for the engine ID are kept: a new engine ID is refused,
// saying why, unless the set brings the passwords of every user with keys;
// then every user goes on working under the new engine ID.
TEST_F(V3, EngineIdChangeNeedsThePasswords) {
  // Field 31 is a list of messages, each with a user name and that user's passwords.
  const char* alicePass = "msg[]:31={str:5=alice,str:11=alicepass,str:12=alicepriv}";
  // The rows add passwords step by step, and the error names the first user still lacking them.
  // Giving alice only her authentication password is not enough as she also has a privacy key, and
  // an unknown name is an error in itself. dave is not asked for, having no keys.
  struct Refused {
    std::vector<std::string> set;
    const char* why;
  } refused[] = {
      {{"str:10=other"}, "v3 user alice has keys for the current engine ID only"},
      {{"str:10=other", alicePass}, "v3 user bob has keys"},
      {{"str:10=other", "msg[]:31={str:5=alice,str:11=alicepass,str:12=alicepriv},{str:5=bob,str:11=bobpassword}"},
       "v3 user carol has keys"},
      {{"str:10=other", "msg[]:31={str:5=alice,str:11=alicepass}"}, "v3 user alice has keys"},
      {{"str:10=other", "msg[]:31={str:5=zed,str:11=zedpassword}"}, "no v3 user named zed"},
  };
  // A refused set must change nothing, since each following row counts on the same starting state.
  for (const Refused& r : refused) {
    std::vector<std::string> args = {"34", "set"};
    args.insert(args.end(), r.set.begin(), r.set.end());
    std::string out = env.zcon(args);
    EXPECT_NE(out.find("engine ID not changed"), std::string::npos) << r.set.back() << ": " << out;
    EXPECT_NE(out.find(r.why), std::string::npos) << r.set.back() << ": " << out;
  }
  // Nothing changed: the old engine ID and keys still work.
  EXPECT_EQ(tool("snmpget", alice(), {"127.0.0.1", "1.3.6.1.6.3.10.2.1.1.0"}),
            ".1.3.6.1.6.3.10.2.1.1.0 = Hex-STRING: 80 00 C5 B5 04 65 64 67 65 \n");

  std::string out = env.zcon({"34", "set", "str:10=other",
                              "msg[]:31={str:5=alice,str:11=alicepass,str:12=alicepriv},{str:5=bob,str:11=bobpassword},"
                              "{str:5=carol,str:11=carolpass,str:12=carolpriv}"});
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  // The prefix stays as before and only the text part changes: 6F 74 68 65 72 is "other".
  EXPECT_EQ(tool("snmpget", alice(), {"127.0.0.1", "1.3.6.1.6.3.10.2.1.1.0"}),
            ".1.3.6.1.6.3.10.2.1.1.0 = Hex-STRING: 80 00 C5 B5 04 6F 74 68 65 72 \n");
  EXPECT_EQ(tool("snmpget", {"-v3", "-l", "authNoPriv", "-u", "bob", "-a", "MD5", "-A", "bobpassword"},
                 {"127.0.0.1", "1.3.6.1.2.1.1.7.0"}),
            ".1.3.6.1.2.1.1.7.0 = INTEGER: 78\n");
  // The passwords are not kept, and the new keys live through a restart.
  EXPECT_EQ(snmptest::readText(env.root + "/zelu/store/snmpd").find("alicepass"), std::string::npos);
  env.stopAgent();
  env.startAgent();
  // carol covers MD5 with DES after the restart, where alice's request above covered SHA with AES.
  EXPECT_EQ(tool("snmpget", {"-v3", "-l", "authPriv", "-u", "carol", "-a", "MD5", "-A", "carolpass", "-x", "DES", "-X", "carolpriv"}, {"127.0.0.1", "1.3.6.1.2.1.1.7.0"}), ".1.3.6.1.2.1.1.7.0 = INTEGER: 78\n");
}

}  // namespace
