// get, get-next, get-bulk and set through the real agent, asked by the
// net-snmp tools over UDP in v1 and v2c.
#include <algorithm>

#include "services/snmp/ber.h"
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    env.startAgent();
  }
  snmptest::Env env;
};

const char kSystemWalk[] =
    ".1.3.6.1.2.1.1.1.0 = STRING: \"Ombrelix 7.1test\"\n"
    ".1.3.6.1.2.1.1.2.0 = OID: .1.3.6.1.4.1.50613.1\n"
    ".1.3.6.1.2.1.1.3.0 = Timeticks: (123400) 0:20:34.00\n"
    ".1.3.6.1.2.1.1.4.0 = \"\"\n"
    ".1.3.6.1.2.1.1.5.0 = STRING: \"router1\"\n"
    ".1.3.6.1.2.1.1.6.0 = \"\"\n"
    ".1.3.6.1.2.1.1.7.0 = INTEGER: 78\n";

// Every walk form gives the same objects in the same order, over IPv4 and
// IPv6, and reaches the end of the tree.
TEST_F(Requests, WalksInEveryForm) {
  for (const char* host : {"127.0.0.1", "udp6:[::1]"}) {
    std::string v2 = env.snmp({"snmpwalk", "-v2c", "-c", "quimbo", host, "1.3.6.1.2.1.1"});
    EXPECT_EQ(v2, kSystemWalk) << host;
    std::string v1 = env.snmp({"snmpwalk", "-v1", "-c", "quimbo", host, "1.3.6.1.2.1.1"});
    EXPECT_EQ(v1, kSystemWalk) << host;
    for (const char* reps : {"-Cr1", "-Cr3", "-Cr50"}) {
      std::string bulk = env.snmp({"snmpbulkwalk", "-v2c", "-c", "quimbo", reps, host, "1.3.6.1.2.1.1"});
      EXPECT_EQ(bulk, kSystemWalk) << host << " " << reps;
    }
  }
  // From the root: the engine ID is the last object; past it, the end.
  std::string all = env.snmp({"snmpwalk", "-v2c", "-c", "quimbo", "127.0.0.1", ".1"});
  EXPECT_NE(all.find(".1.3.6.1.6.3.10.2.1.1.0 = Hex-STRING: 80 00 C5 B5 04"), std::string::npos) << all;
  EXPECT_NE(all.find("No more variables left in this MIB View"), std::string::npos) << all;
  std::string next = env.snmp({"snmpgetnext", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.6.3.10.2.1.1.0"});
  EXPECT_NE(next.find("No more variables left in this MIB View"), std::string::npos) << next;
  // Get-next of 0 (the first object: the LLDP local system name) and of a
  // scalar's own OID.
  next = env.snmp({"snmpgetnext", "-v2c", "-c", "quimbo", "127.0.0.1", "0", "1.3.6.1.2.1.1.3", "1.3.6.1.2.1.1.3.0"});
  EXPECT_EQ(next,
            ".1.0.8802.1.1.2.1.3.3.0 = STRING: \"router1\"\n"
            ".1.3.6.1.2.1.1.3.0 = Timeticks: (123400) 0:20:34.00\n"
            ".1.3.6.1.2.1.1.4.0 = \"\"\n");
}

TEST_F(Requests, MissingObjectsAndInstances) {
  // v2c: one exception per variable, the others answered.
  std::string out = env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.1.1", "1.3.6.1.2.1.1.7.0",
                              "1.3.6.1.2.1.99.1.0", "1.3.6.1.2.1.1.7.0.1"});
  EXPECT_EQ(out,
            ".1.3.6.1.2.1.1.1 = No Such Instance currently exists at this OID\n"
            ".1.3.6.1.2.1.1.7.0 = INTEGER: 78\n"
            ".1.3.6.1.2.1.99.1.0 = No Such Object available on this agent at this OID\n"
            ".1.3.6.1.2.1.1.7.0.1 = No Such Instance currently exists at this OID\n");
  // v1: noSuchName naming the failing variable (net-snmp tells which).
  out = env.snmp({"snmpget", "-v1", "-c", "quimbo", "-Cf", "127.0.0.1", "1.3.6.1.2.1.1.7.0", "1.3.6.1.2.1.1.1"});
  EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed object: .1.3.6.1.2.1.1.1\n"), std::string::npos) << out;
  out = env.snmp({"snmpgetnext", "-v1", "-c", "quimbo", "127.0.0.1", "1.3.6.1.6.3.10.2.1.1.0"});
  EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
}

// get-bulk: non-repeaters first, then the repetitions in request order; a
// variable whose walk ends gets endOfMibView for its remaining repetitions.
TEST_F(Requests, BulkLayout) {
  std::string out = env.snmp({"snmpbulkget", "-v2c", "-c", "quimbo", "-Cn1", "-Cr3", "127.0.0.1", "1.3.6.1.2.1.1.1",
                              "1.3.6.1.6.3.10.2.1", "1.3.6.1.2.1.1.5"});
  EXPECT_EQ(out,
            ".1.3.6.1.2.1.1.1.0 = STRING: \"Ombrelix 7.1test\"\n"
            ".1.3.6.1.6.3.10.2.1.1.0 = Hex-STRING: 80 00 C5 B5 04 \n"
            ".1.3.6.1.2.1.1.5.0 = STRING: \"router1\"\n"
            ".1.3.6.1.6.3.10.2.1.1.0 = No more variables left in this MIB View (It is past the end of the MIB tree)\n"
            ".1.3.6.1.2.1.1.6.0 = \"\"\n"
            ".1.3.6.1.6.3.10.2.1.1.0 = No more variables left in this MIB View (It is past the end of the MIB tree)\n"
            ".1.3.6.1.2.1.1.7.0 = INTEGER: 78\n");
  // More than 50 repetitions are answered (as 50), not refused; once
  // every repeated variable has ended the reply stops.
  out = env.snmp({"snmpbulkget", "-v2c", "-c", "quimbo", "-Cn0", "-Cr200", "127.0.0.1", "1.3.6.1.2.1.1"});
  EXPECT_EQ(count(out, "\n"), 50) << out;
  EXPECT_EQ(count(out, "No more variables"), 0) << out;
  out = env.snmp({"snmpbulkget", "-v2c", "-c", "quimbo", "-Cn0", "-Cr200", "127.0.0.1", "1.3.6.1.6.3.10.2"});
  EXPECT_EQ(count(out, "\n"), 2) << out;
  EXPECT_EQ(count(out, "No more variables"), 1) << out;
}

// A get-bulk of 60 variables with many repetitions: the reply holds at
// least one repetition of all 60 but stays within 1472 bytes of varbinds or
// four times the request, whichever is more (no amplification).
TEST_F(Requests, BulkRepliesAreBounded) {
  for (unsigned reps : {10u, 50u}) {
    OutStream m;
    m.enterSeq();
    m.writeInt(1);
    m.writeString(string("quimbo"));
    m.enterSeq(ber::PDU_GETBULK);
    m.writeInt(77);
    m.writeInt(0);
    m.writeInt(reps);
    m.enterSeq();
    for (unsigned i = 0; i < 60; ++i) {
      m.enterSeq();
      m.writeOid(Oid("1.3.6.1.2.1.1"));
      m.writeEmpty(ber::NUL);
      m.exitSeq();
    }
    while (m.depth() > 0) m.exitSeq();
    std::vector<unsigned char> reply = snmptest::talk(std::vector<unsigned char>(m.bytes.begin(), m.bytes.end()), 5000);
    ASSERT_FALSE(reply.empty()) << reps;
    size_t bound = std::max<size_t>(1472, 4 * m.size()) + 64;  // varbinds plus the message's own header
    EXPECT_LE(reply.size(), bound) << reps << " repetitions, request " << m.size() << " bytes";
    // Every variable's first repetition (sysDescr.0) is in it.
    std::string text(reply.begin(), reply.end());
    EXPECT_GE(count(text, "Ombrelix 7.1test"), 60) << reps;
  }
}

TEST_F(Requests, SetThroughCommunities) {
  // The default community reads only: every version answers readOnly.
  for (const char* v : {"-v1", "-v2c"}) {
    std::string out = env.snmp({"snmpset", v, "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.1.5.0", "s", "x"});
    EXPECT_NE(out.find("readOnly"), std::string::npos) << v << out;
  }
  std::string add = env.zcon({"34,1", "add", "str:5=private", "bool:7=true"});
  ASSERT_EQ(add.find("error"), std::string::npos) << add;

  std::string out = env.snmp({"snmpset", "-v2c", "-c", "private", "127.0.0.1", "1.3.6.1.2.1.1.5.0", "s", "edge-7"});
  EXPECT_EQ(out, ".1.3.6.1.2.1.1.5.0 = STRING: \"edge-7\"\n");
  EXPECT_NE(env.zcon({"24,1", "get"}).find("\"edge-7\""), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    const char* v2;  // error the v2c reply names
    const char* v1;
  } cases[] = {
      {{"1.3.6.1.2.1.1.5.0", "i", "5"}, "wrongType", "badValue"},
      {{"1.3.6.1.2.1.1.4.0", "s", "me"}, "notWritable", "noSuchName"},
      {{"1.3.6.1.2.1.1.5.1", "s", "x"}, "noCreation", "noSuchName"},
      {{"1.3.6.1.2.1.77.1.0", "s", "x"}, "noCreation", "noSuchName"},
      {{"1.3.6.1.2.1.1.5.0", "s", std::string(256, 'n')}, "wrongLength", "badValue"},
      // All or nothing: the name is not changed when a later variable fails.
      {{"1.3.6.1.2.1.1.5.0", "s", "half", "1.3.6.1.2.1.1.7.0", "i", "1"}, "notWritable", "noSuchName"},
  };
  for (const Case& c : cases) {
    for (int v1 = 0; v1 < 2; ++v1) {
      std::vector<std::string> args = {"snmpset", v1 ? "-v1" : "-v2c", "-c", "private", "127.0.0.1"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      out = env.snmp(args);
      EXPECT_NE(out.find(v1 ? c.v1 : c.v2), std::string::npos) << c.args[0] << " " << c.args[2] << (v1 ? " v1: " : " v2c: ") << out;
    }
  }
  EXPECT_NE(env.zcon({"24,1", "get"}).find("\"edge-7\""), std::string::npos);
}

}  // namespace
