// The security, station and WPS modules inside the program's own modes:
// the program against the router stand-ins plus the wireless service (88).
// Keys reach the owners, never the program's output or its store, also
// when an owner refuses a change and the program prints what it sent.
#include <string>

#include "services/brisconf/tests/router_fixture.h"

namespace {

using bristest::readText;

// Radio 5: an enabled access point using profile 1.
const char* kRadio = R"({"id": 5, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1, "raw:1001": "020000000005",
    "str:2003": "north", "u32:2074": 3, "u32:2221": 7, "u32:2002": 1, "u32:2225": 1},
  )";
const char* k88 = R"({"tables": [
  {"handler": 0, "objects": []},
  {"handler": 2, "objects": []},
  {"handler": 14, "objects": [{"id": 1, "str:2": "profile", "u32:3": 0, "u32:20": 0}]},
  {"handler": 24, "record": {"bool:3": false}},
  {"handler": 155, "record": {"bool:1": false}},
  {"handler": 150, "objects": []},
  {"handler": 152, "objects": []},
  {"handler": 154, "objects": []}],
  "rules": [{"name": "push", "path": [88, 0], "cmd": 4, "record": true, "reply": {}}]})";

class SecurityModes : public bristest::RouterFixture {
 protected:
  void SetUp() override {
    std::string net = bristest::kNet;
    net.insert(net.find("{\"id\": 10,"), kRadio);
    env.setUp();
    bristest::writeText(env.root + "/zelu/etc/packages", "wireless\n");
    env.startFake(20, net);
    for (const bristest::Fake& f : bristest::kFakes) env.startFake(f.service, f.fixture);
    env.startFake(88, k88);
    env.startBrisconf();
  }
  zl::message cmd(unsigned mode, uint32_t c, zl::message f = zl::message()) {
    f.set(SYS_POLICY, 0xffffffffu);
    return ask(c, f, mode);
  }
  bool rule(unsigned service, const char* json) {
    zl::message r;
    r.set(zl::string_id(1), json);
    return !zl::isError(env.command({service}, faketable::CMD_FT_RULES, r));
  }
  // The writes of `service`'s stand-in to `path` ("[88,14]"), one JSON
  // line each, without the requester's policy and identity.
  std::string writesTo(unsigned service, const char* path) {
    zl::message r = env.command({service}, faketable::CMD_FT_WRITES);
    std::string out;
    if (const vector<zl::message>* log = r.find(zl::message_array_id(1)))
      for (zl::message e : *log) {
        zl::message req = e.get(zl::message_id(4), zl::message());
        req.remove(SYS_POLICY);
        req.remove(SYS_IDENTITY);
        e.set(zl::message_id(4), req);
        std::string line = std::string(faketable::WriteLog::line(e).c_str()) + "\n";
        if (line.find(std::string("\"path\":") + path) != std::string::npos) out += line;
      }
    return out;
  }
  std::string store() { return readText(env.root + "/zelu/store/brisconf"); }
};

// Mode 2: the key goes to the profile; a refused change prints the change
// with the key masked and leaves a note.
TEST_F(SecurityModes, ProfileKeyStaysOutOfOutputAndStore) {
  ASSERT_FALSE(zl::isError(ask(CMD_GET, zl::message(), 2)));
  zl::message s;
  s.set(zl::u32_id(609), 3u);
  s.set(zl::u32_id(610), 8u);
  s.set(zl::string_id(611), "program-secret-1");
  zl::message r = ask(CMD_SET, s, 2);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
  std::string w;
  ASSERT_TRUE(bristest::waitFor([&] { return !(w = writesTo(88, "[88,14]")).empty(); }, 20000));
  EXPECT_NE(w.find("{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":3,"
                   "\"str:0x4\":\"program-secret-1\""),
            std::string::npos)
      << w;
  EXPECT_EQ(ask(CMD_GET, zl::message(), 2).get(zl::string_id(611), string()), "program-secret-1")
      << "read back from the profile";

  ASSERT_TRUE(rule(88, R"({"name": "locked", "path": [88, 14], "cmd": "setobj", "refuse": "profile is locked"})"));
  s.set(zl::string_id(611), "program-secret-2");
  ASSERT_FALSE(zl::isError(ask(CMD_SET, s, 2)));
  zl::message got;
  ASSERT_TRUE(bristest::waitFor([&] {
    got = ask(CMD_GET, zl::message(), 2);
    return got.has(STD_NOTES);
  }, 20000)) << env.log();
  EXPECT_EQ(got.get(zl::string_id(611), string()), "program-secret-1") << "the profile as its owner keeps it";

  env.brisconf.stop();
  std::string log = env.log();
  EXPECT_NE(log.find("ERROR: profile is locked"), std::string::npos) << log;
  EXPECT_NE(log.find("\"***\""), std::string::npos) << log;
  EXPECT_EQ(log.find("program-secret"), std::string::npos) << log;
  EXPECT_EQ(store().find("program-secret"), std::string::npos);
}

// Mode 9: connect writes the profile and the radio and prints no key;
// disconnect disables the radio.
TEST_F(SecurityModes, StationConnectAndDisconnect) {
  zl::message c;
  c.set(zl::string_id(300), "uplink");
  c.set(zl::string_id(301), "program-secret-3");
  c.set(zl::bool_id(302), true);
  c.set(zl::bool_id(303), true);
  zl::message r = cmd(9, 1, c);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
  EXPECT_NE(writesTo(88, "[88,14]").find("\"str:0x4\":\"program-secret-3\""), std::string::npos)
      << writesTo(88, "[88,14]");
  EXPECT_NE(writesTo(20, "[20,0]").find("{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":5,\"request\":{\"u32:0x7d2\":8,"
                                   "\"str:0x7d3\":\"uplink\",\"bool:0x7ee\":true"),
            std::string::npos)
      << writes();
  // A bad key is refused before anything is written.
  std::string before = writesTo(20, "[20,0]") + writesTo(88, "[88,14]");
  c.set(zl::string_id(301), "short");
  EXPECT_EQ(zl::getErrno(cmd(9, 1, c)), ERR_INVALID);
  EXPECT_EQ(writesTo(20, "[20,0]") + writesTo(88, "[88,14]"), before);
  ASSERT_FALSE(zl::isError(cmd(9, 2)));
  std::string radio = writesTo(20, "[20,0]");
  EXPECT_EQ(radio.substr(radio.rfind("{\"path\"")),
            "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":5,\"request\":{\"u32:STD_ID\":5,"
            "\"bool:STD_DISABLED\":true,\"str:SYS_USER\":\"admin\"}}\n");

  env.brisconf.stop();
  std::string log = env.log();
  EXPECT_NE(log.find("CONNECT ssid=uplink, wds=1, omx=0, bridge=0"), std::string::npos) << log;
  EXPECT_EQ(log.find("program-secret"), std::string::npos) << log;
  EXPECT_EQ(store().find("program-secret"), std::string::npos);
}

// Mode 4: the WPS button asks the access-point radio.
TEST_F(SecurityModes, WpsPushAsksTheAccessPoint) {
  zl::message r = ask(CMD_GET, zl::message(), 4);
  EXPECT_TRUE(r.get(zl::bool_id(805), false)) << r.dump2().c_str();
  r = cmd(4, 9);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  zl::message q;
  q.set(zl::string_id(1), "push");
  zl::message st = env.command({88}, faketable::CMD_FT_STATE, q);
  EXPECT_EQ(st.get(zl::u32_id(2), 0u), 1u);
  const vector<zl::message>* copies = st.find(zl::message_array_id(4));
  ASSERT_TRUE(copies && copies->size() == 1);
  EXPECT_EQ((*copies)[0].get(STD_ID, 0u), 5u);
  EXPECT_NE(env.log().find("WPS PUSH"), std::string::npos);
}

}  // namespace
