// The agent's SNMP client (looper command 2, handlers 4 and 5) against
// net-snmp's snmpd as the remote agent: v1, v2c and v3, typed sets, walks
// in pages, time-outs.
#include <arpa/inet.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp() || netns::findProgram("snmpd").empty())
      GTEST_SKIP() << "needs root, network namespaces and the net-snmp agent (snmpd)";
    std::string conf = env.root + "/snmpd.conf";
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_TRUE(f);
    // The tests depend on these rights: public may only read, private may also write, bob
    // authenticates without encryption, and alice and carol need both. sysContact is left out on
    // purpose-critical grounds: net-snmp makes an object read-only once its value is configured,
    // and SetsCarryTheirValues writes that one.
    fputs("rocommunity public 127.0.0.1\n"
          "rwcommunity private 127.0.0.1\n"
          "createUser alice SHA alicepass AES alicepriv\n"
          "createUser carol MD5 carolpass DES carolpriv\n"
          "createUser bob MD5 bobpassword\n"
          "rwuser alice priv\n"
          "rouser carol priv\n"
          "rouser bob auth\n"
          "sysName peer-agent\n"
          "sysLocation lab\n"
          "sysServices 72\n",
          f);
    fclose(f);
    // Must come before the spawn, so that a peer inheriting this environment keeps its persistent
    // state under the test's own directory.
    setenv("SNMP_PERSISTENT_DIR", (env.root + "/persist").c_str(), 1);
    // -f keeps snmpd in the foreground as the process we hold, -C with -c makes it read this
    // configuration alone, and -I -smux leaves the smux module out.
    snmpd = netns::spawnIn(0, {netns::findProgram("snmpd"), "-f", "-Lo", "-C", "-c", conf, "-p", env.root + "/snmpd.pid",
                               "-I", "-smux", "udp:127.0.0.1:161"},
                           env.root + "/snmpd.log");
    // Our agent stays off: port 161 belongs to the peer here.
    env.startAgent(false);
    // Starting the process does not mean its port is open yet. Reading back the configured sysName
    // shows that snmpd both listens and has loaded the file.
    ASSERT_TRUE(snmptest::waitFor([&] {
      return env.snmp({"snmpget", "-v2c", "-c", "public", "127.0.0.1", "1.3.6.1.2.1.1.5.0"}).find("peer-agent") !=
             std::string::npos;
    }));
  }
  // GoogleTest also calls this after a skip or a failed assertion in SetUp, so stop() can meet a
  // peer that was never spawned.
  void TearDown() override { snmpd.stop(); }
  // Takes the fields by value, since the handler, command and target address are inserted in
  // front; the caller's vector stays usable for another call.
  std::string ask(std::vector<std::string> fields) {
    fields.insert(fields.begin(), {"34", "2", "ip:101=127.0.0.1"});
    return env.zcon(fields);
  }
  snmptest::Env env;
  netns::Process snmpd;
};

// Field 100 picks the version: 0 for v1, 1 for v2c, 3 for v3. For v3, field 15 is 2 with
// authentication and encryption and 1 with authentication alone; field 20 is 0 for MD5 and 1 for
// SHA, field 21 is 0 for DES and 1 for AES, matching the createUser lines.
TEST_F(Client, GetInEveryVersion) {
  // The second OID starts with a dot, yet the reply is expected to name it without one.
  const std::string vars = "msg[]:104={str:8=1.3.6.1.2.1.1.5.0},{str:8=.1.3.6.1.2.1.1.6.0}";
  struct Case {
    std::vector<std::string> sec;
  } cases[] = {
      {{"u32:100=0", "str:5=public"}},
      {{"u32:100=1", "str:5=public"}},
      {{"u32:100=3", "str:5=alice", "u32:15=2", "u32:20=1", "str:11=alicepass", "u32:21=1", "str:12=alicepriv"}},
      {{"u32:100=3", "str:5=carol", "u32:15=2", "u32:20=0", "str:11=carolpass", "u32:21=0", "str:12=carolpriv"}},
      {{"u32:100=3", "str:5=bob", "u32:15=1", "u32:20=0", "str:11=bobpassword"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> f = c.sec;
    f.push_back(vars);
    // Twice: the second v3 request reuses the discovered engine.
    for (int i = 0; i < 2; ++i) {
      std::string out = ask(f);
      EXPECT_NE(out.find("0x5 str = \"peer-agent\""), std::string::npos) << c.sec[1] << out;
      EXPECT_NE(out.find("0x9 str = \"lab\""), std::string::npos) << c.sec[1] << out;
      EXPECT_NE(out.find("0x8 str = \"1.3.6.1.2.1.1.6.0\""), std::string::npos) << c.sec[1] << out;
      // Type 4 marks a string value, so two requested strings give two matches.
      EXPECT_EQ(count(out, "0x2 u32 = 4"), 2) << out;
    }
  }
  // A number and an OID come with their text.
  std::string out = ask({"u32:100=1", "str:5=public", "msg[]:104={str:8=1.3.6.1.2.1.1.7.0},{str:8=1.3.6.1.2.1.1.2.0}"});
  EXPECT_NE(out.find("0x3 u32 = 72"), std::string::npos) << out;
  EXPECT_NE(out.find("0x9 str = \"72\""), std::string::npos) << out;
  // Type 6 marks an OID value. The one expected below is what net-snmp reports as sysObjectID on
  // Linux.
  EXPECT_NE(out.find("0x2 u32 = 6"), std::string::npos) << out;
  EXPECT_NE(out.find("0x9 str = \"1.3.6.1.4.1.8072.3.2.10\""), std::string::npos) << out;
}

TEST_F(Client, SetsCarryTheirValues) {
  // Field 103=3 turns the request into a set; inside the object, field 2 gives the type and field
  // 5 the string.
  std::string out = ask({"u32:100=1", "str:5=private", "u32:103=3", "msg[]:104={str:8=1.3.6.1.2.1.1.4.0,u32:2=4,str:5=ops@lab}"});
  EXPECT_NE(out.find("0x5 str = \"ops@lab\""), std::string::npos) << out;
  // Read back with net-snmp's own tool, so the check does not rest on our client's reply alone.
  EXPECT_NE(env.snmp({"snmpget", "-v2c", "-c", "public", "127.0.0.1", "1.3.6.1.2.1.1.4.0"}).find("ops@lab"),
            std::string::npos);
  out = ask({"u32:100=3", "str:5=alice", "u32:15=2", "u32:20=1", "str:11=alicepass", "u32:21=1", "str:12=alicepriv",
             "u32:103=3", "msg[]:104={str:8=1.3.6.1.2.1.1.4.0,u32:2=4,str:5=v3@lab}"});
  EXPECT_NE(out.find("0x5 str = \"v3@lab\""), std::string::npos) << out;
  // The peer's refusals come back as errors.
  out = ask({"u32:100=1", "str:5=private", "u32:103=3", "msg[]:104={str:8=1.3.6.1.2.1.1.4.0,u32:2=2,u32:3=5}"});
  // sysContact is a string, so the peer refuses the integer sent as type 2.
  EXPECT_NE(out.find("wrong type"), std::string::npos) << out;
  out = ask({"u32:100=1", "str:5=public", "u32:103=3", "msg[]:104={str:8=1.3.6.1.2.1.1.4.0,u32:2=4,str:5=x}"});
  EXPECT_NE(out.find("ERR_FAILED"), std::string::npos) << out;
  // A set without a value is not sent.
  out = ask({"u32:100=1", "str:5=private", "u32:103=3", "msg[]:104={str:8=1.3.6.1.2.1.1.4.0}"});
  EXPECT_NE(out.find("a set needs a type and a value"), std::string::npos) << out;
}

TEST_F(Client, FailuresAndPolicy) {
  // snmpd drops a request with an unknown community without replying, so a time-out is all the
  // client can see. The v3 failures below differ: the peer answers those with a report.
  std::string out = ask({"u32:100=1", "str:5=nosuch", "u32:106=200", "u32:105=2", "msg[]:104={str:8=1.3.6.1.2.1.1.5.0}"});
  EXPECT_NE(out.find("ERR_TIMEOUT: timeout"), std::string::npos) << out;
  out = ask({"u32:100=3", "str:5=alice", "u32:15=2", "u32:20=1", "str:11=wrongpass1", "u32:21=1", "str:12=alicepriv",
             "u32:106=300", "msg[]:104={str:8=1.3.6.1.2.1.1.5.0}"});
  EXPECT_NE(out.find("ERR_FAILED"), std::string::npos) << out;
  out = ask({"u32:100=3", "str:5=mallory", "u32:15=1", "str:11=whatever1", "u32:106=300", "msg[]:104={str:8=1.3.6.1.2.1.1.5.0}"});
  EXPECT_NE(out.find("unknown user name"), std::string::npos) << out;
  out = ask({"u32:100=1", "str:5=public"});
  EXPECT_NE(out.find("no oids in request"), std::string::npos) << out;
  // The same get succeeds without SYS_POLICY, so the refusal comes from that field.
  out = ask({"u32:100=1", "str:5=public", "msg[]:104={str:8=1.3.6.1.2.1.1.5.0}", "u32:SYS_POLICY=0x40"});
  EXPECT_NE(out.find("0xfe0009"), std::string::npos) << out;
  // No password reaches the log.
  EXPECT_EQ(env.log().find("alicepass"), std::string::npos);
  EXPECT_EQ(env.log().find("wrongpass1"), std::string::npos);
}

TEST_F(Client, JobsAndWalks) {
  std::string out = env.zcon({"34,4", "start", "ip:101=127.0.0.1", "u32:100=1", "str:5=public",
                              "msg[]:104={str:8=1.3.6.1.2.1.1.5.0}"});
  EXPECT_NE(out.find("STD_ID u32 = 1"), std::string::npos) << out;
  out = env.zcon({"34,4", "getall", "STD_ID=1"});
  EXPECT_NE(out.find("\"peer-agent\""), std::string::npos) << out;
  out = env.zcon({"34,4", "getall", "STD_ID=1"});
  // The first getall handed over the result and ended the job, so its id is gone.
  EXPECT_NE(out.find("ERR_NOTFOUND"), std::string::npos) << out;

  // A walk of the peer's system group: what snmpwalk sees, in order.
  std::string want = env.snmp({"snmpwalk", "-v2c", "-c", "public", "127.0.0.1", "1.3.6.1.2.1.1"});
  int objects = count(want, "\n");
  // Guards the comparison below: a failed snmpwalk would print just a line or so.
  ASSERT_GT(objects, 10);
  // v1 has no get-bulk, so the walk has to give the same objects without it.
  for (const char* v : {"u32:100=0", "u32:100=1"}) {
    out = env.zcon({"34,5", "start", "ip:101=127.0.0.1", v, "str:5=public", "str:8=1.3.6.1.2.1.1"});
    std::string id = out.substr(out.find("= ") + 2);
    id = id.substr(0, id.find('\n'));
    std::string all;
    for (int page = 0; page < 50; ++page) {
      std::string p = env.zcon({"34,5", "0xfe0004", "u32:STD_ID=" + id});
      all += p;
      if (p.find("STD_FINAL bool = true") != std::string::npos) break;
    }
    // Counts field 0x8, the object names, and not OIDs that appear as values in 0x9.
    EXPECT_EQ(count(all, "0x8 str = \"1.3.6.1.2.1.1."), objects) << v << all << "\n--- agent\n" << env.log();
    EXPECT_NE(all.find("STD_ID u32 = " + std::to_string(objects)), std::string::npos) << all;
  }
  // A longer walk (the process paths) comes in several pages, the last
  // one final; each page is asked for on its own here.
  want = env.snmp({"snmpwalk", "-v2c", "-c", "public", "127.0.0.1", "1.3.6.1.2.1.25.4.2.1.4"});
  zl::Looper* loop = new zl::Looper;
  zl::message start;
  start.set(SYS_TO, vector<uint32_t>{34, 5});
  start.set(SYS_CMD, uint32_t(CMD_START));
  start.set(zl::be32_id(101), uint32_t(htonl(0x7f000001)));
  start.set(zl::u32_id(100), 1u);
  start.set(zl::string_id(5), "public");
  start.set(zl::string_id(8), "1.3.6.1.2.1.25.4.2.1.4");
  zl::message r = loop->exchangeMessage(start, 5000);
  // An error reply has no STD_ID and gives 0, which the assertion below reports with the whole
  // reply.
  unsigned id = r.get(STD_ID, 0u);
  ASSERT_NE(id, 0u) << r.dump2().c_str() << "\n--- agent\n" << env.log();
  unsigned pages = 0, items = 0;
  bool final = false;
  // The limit ends the loop if no page is ever final; the check on final after the loop then
  // fails.
  while (!final && pages < 100) {
    zl::message get;
    get.set(SYS_TO, vector<uint32_t>{34, 5});
    get.set(SYS_CMD, uint32_t(CMD_GETALL));
    // Each request carries just the job's id and not the previous page's STD_COOKIE, so the job
    // itself keeps its place in the walk.
    get.set(STD_ID, id);
    zl::message page = loop->exchangeMessage(get, 8000);
    ASSERT_FALSE(page.has(SYS_ERRNO)) << page.dump2().c_str();
    ++pages;
    items += unsigned(page.get(STD_LIST, vector<zl::message>()).size());
    final = page.get(STD_FINAL, false);
    EXPECT_TRUE(final || page.has(STD_COOKIE));
    // Allows 16384 bytes plus 4096 of slack, 20480 in all.
    EXPECT_LT(page.max_length(), 0x4000u + 0x1000u);
  }
  delete loop;
  EXPECT_TRUE(final);
  // Holds only while the machine runs enough processes for their paths to overflow one page.
  EXPECT_GT(pages, 1u);
  // Processes come and go while walking: about as many as snmpwalk saw.
  EXPECT_NEAR(double(items), double(count(want, "\n")), 20.0);
}

}  // namespace
