// The guest network of the "wifi" package (type-68 guests with a key of
// their own) with the LTE-WAN bridge that takes the guests in and their
// forward rules, against stand-ins for the network service ([20,0],
// [20,31]), the bridge service ([16,2]) and the radio table [138,10].
#include <map>
#include <set>

#include "services/brisconf/mirror/mirrors.h"
#include "services/brisconf/mods/guest/guest_bridge_mod.h"
#include "services/brisconf/mods/guest/guest_forward_rules_mod.h"
#include "services/brisconf/tests/mode_rig.h"
#include "services/brisconf/tests/stdout_capture.h"

namespace {

using namespace brisconf;

// Radio 5 is capable (its key is in [138,10] with mode 129), radio 6 is
// not, so the inventory lists 6 first; 6 has guest 8 with a key, 5 none.
// Interface 3 is the LTE interface (the WAN).
const char* kNet = R"({"tables": [
  {"handler": 0, "objects": [
    {"id": 1, "u32:0x10001": 1, "raw:1001": "020000000001"},
    {"id": 3, "u32:0x10001": 58},
    {"id": 5, "u32:0x10001": 68, "u32:16385": 4294967295, "raw:0x4000": "aa01", "str:4100": "home"},
    {"id": 6, "u32:0x10001": 68, "u32:16385": 4294967295, "raw:0x4000": "bb02", "str:4100": "office"},
    {"id": 8, "u32:0x10001": 68, "u32:16385": 6, "str:4100": "Lobby", "str:8196": "lobby-key-1"}]},
  {"handler": 31, "objects": []}]})";
const char* kBridgePorts = R"({"tables": [{"handler": 2, "objects": []}]})";
const char* kRadios = R"({"tables": [
  {"handler": 10, "objects": [{"id": 1, "raw:46081": "aa01", "msg[]:46086": [{"u32:46087": 129}]}]},
  {"handler": 8, "objects": []}]})";

const zl::bool_id ON(630), HAS_KEY(632);
const zl::string_id NAME(631), KEY(634), IF_KEY(8196);

struct WifiGuestMode : SetupMode {
  WifiGuestMode(ModeHost* host, Mirrors& m)
      : SetupMode(host),
        ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
        guest(this, &ports),
        bridge(this, &ports, &m.table(Mirrors::BRIDGE_PORTS), &guest),
        rules(this, &guest, &m.table(Mirrors::RULES31)) {}
  PortsMod ports;
  WifiGuestMod guest;
  LteWanExtraBridgeMod bridge;
  GuestForwardRulesMod rules;
};

class WifiGuest : public bristest::ModeTest<WifiGuestMode> {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFakes({{20, kNet}, {16, kBridgePorts}, {138, kRadios}});
    startOn(env, Variant::Wifi, 16);
    // A subscriber keeps the modes loaded, so the mirrors follow their
    // owners for as long as a test waits.
    rig->client.subscribe({rig->mgr.service(), 16}, CMD_NOTIFY);
  }
  void rule(const char* json) { ASSERT_TRUE(env.addRule(20, json)); }
  // The guests the network service holds: id -> object.
  std::map<uint32_t, zl::message> guests() {
    std::map<uint32_t, zl::message> out;
    for (const zl::message& o : env.all({20, 0}))
      if (o.get(zl::u32_id(0x10001), 0u) == 68 && o.get(zl::u32_id(16385), 0u) != 0xffffffffu)
        out[o.get(STD_ID, 0u)] = o;
    return out;
  }
  size_t writeCount() { return rig->writes(20).size() + rig->writes(16).size(); }
  zl::message request(bool hasKey, const std::string& key) {
    zl::message s;
    s.set(ON, true);
    s.set(NAME, "Lobby");
    s.set(HAS_KEY, hasKey);
    s.set(KEY, key.c_str());
    return s;
  }
};

// The first radio's guest gives the name and key; switching on adds the
// second radio's guest with the same name and key, the bridge takes both
// guests in and each gets its forward rules.
TEST_F(WifiGuest, ReadsTheFirstGuestAndAddsTheMissingOne) {
  zl::message r = rig->ask(16, CMD_GET);
  EXPECT_FALSE(r.get(ON, true)) << "radio 5 has no guest";
  EXPECT_EQ(r.get(NAME, string()), "Lobby");
  EXPECT_TRUE(r.get(HAS_KEY, false));
  EXPECT_EQ(r.get(KEY, string()), "lobby-key-1");
  ASSERT_EQ(mode->ports.ports().size(), 2u);
  EXPECT_EQ(mode->ports.ports()[0], 6u);

  zl::message s;
  s.set(ON, true);
  r = rig->ask(16, CMD_SET, s);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  rig->settle();
  std::map<uint32_t, zl::message> g = guests();
  ASSERT_EQ(g.size(), 2u);
  for (const auto& e : g) {
    EXPECT_EQ(e.second.get(zl::string_id(4100), string()), "Lobby");
    EXPECT_EQ(e.second.get(IF_KEY, string()), "lobby-key-1") << "the key read back is kept";
  }
  EXPECT_TRUE(rig->ask(16, CMD_GET).get(ON, false));
  // Without a bridge before, every LAN candidate joins the new one: the
  // Ethernet port, both radios and both guests (the LTE interface is the
  // WAN). Each guest gets its two forward rules.
  zl::message ports = env.command({16, 2}, CMD_GETALL);
  std::set<uint32_t> members;
  for (const zl::message& p : *ports.find(STD_LIST)) members.insert(p.get(zl::u32_id(3), 0u));
  std::set<uint32_t> want{1, 5, 6};
  for (const auto& e : g) want.insert(e.first);
  EXPECT_EQ(members, want);
  zl::message rules = env.command({20, 31}, CMD_GETALL);
  EXPECT_EQ(rules.find(STD_LIST)->size(), 4u);
}

// A key is checked before anything is written: 8 to 63 characters or 64
// hex digits; an empty key, or 632 false, clears the guests' key.
TEST_F(WifiGuest, KeysAreCheckedBeforeAnyWrite) {
  struct Row {
    bool hasKey;
    std::string key;
    bool accepted;
    std::string stored;  // the guests' 8196 afterwards ("" = none)
  };
  const std::string hex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  const Row rows[] = {
      {true, "short77", false, ""},
      {true, std::string(64, 'g'), false, ""},
      {true, std::string(65, 'a'), false, ""},
      {true, "control\x01char", false, ""},
      {true, "eight888", true, "eight888"},
      {true, std::string(63, 'k'), true, std::string(63, 'k')},
      {true, hex64, true, hex64},
      {true, "", true, ""},
      {false, "bad", true, ""},
  };
  rig->ask(16, CMD_GET);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key + (row.hasKey ? " with key" : " without key"));
    size_t before = writeCount();
    zl::message r = rig->ask(16, CMD_SET, request(row.hasKey, row.key));
    if (!row.accepted) {
      EXPECT_EQ(zl::getErrno(r), ERR_INVALID);
      rig->settle();
      EXPECT_EQ(writeCount(), before) << "a refused request wrote";
      continue;
    }
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    ASSERT_TRUE(rig->pump([&] {
      std::map<uint32_t, zl::message> g = guests();
      if (g.size() != 2) return false;
      for (const auto& e : g)
        if (e.second.get(IF_KEY, string()) != row.stored.c_str() || (row.stored.empty() && e.second.has(IF_KEY)))
          return false;
      return true;
    })) << bristest::joined(rig->writes(20));
    rig->settle();
    zl::message rec = rig->ask(16, CMD_GET);
    EXPECT_EQ(rec.get(KEY, string()), row.stored.c_str());
    EXPECT_EQ(rec.get(HAS_KEY, true), !row.stored.empty());
  }
}

// The guest key never reaches standard output (also in the dump of a
// refused write) nor the store.
TEST_F(WifiGuest, KeyStaysOutOfOutputAndStore) {
  rule(R"({"name": "ro", "path": [20, 0], "cmd": "setobj", "refuse": "read-only"})");
  rule(R"({"name": "full", "path": [20, 0], "cmd": "addobj", "refuse": "no more interfaces"})");
  rig->ask(16, CMD_GET);
  std::string out;
  {
    bristest::StdoutCapture cap(env.root + "/stdout.txt");
    zl::message r = rig->ask(16, CMD_SET, request(true, "correct-horse-guest"));
    EXPECT_EQ(zl::getError(r), "no more interfaces");
    ASSERT_TRUE(rig->pump([&] {
      zl::message g = rig->ask(16, CMD_GET);
      return g.has(STD_NOTES);
    }));
    out = cap.text();
  }
  EXPECT_NE(out.find("read-only"), std::string::npos) << out;
  EXPECT_NE(out.find("no more interfaces"), std::string::npos) << out;
  EXPECT_NE(out.find("***"), std::string::npos) << out;
  EXPECT_EQ(out.find("correct-horse"), std::string::npos) << out;
  EXPECT_EQ(rig->ask(16, CMD_GET).get(KEY, string()), "lobby-key-1") << "rolled back";
  EXPECT_FALSE(mode->lastRequest().has(KEY));
  rig.reset();
  EXPECT_EQ(bristest::readText(env.root + "/zelu/store/brisconf").find("correct-horse"), std::string::npos);
}

// A key cleared by a set stays cleared in the mirror while the owner has
// not answered yet, even when a notice still carrying the old key comes
// in between (the unconfirmed clear wins, as an unconfirmed value does).
TEST_F(WifiGuest, ClearedKeyStaysClearedAgainstAStaleNotice) {
  rule(R"({"name": "slow", "path": [20, 0], "cmd": "setobj", "delay_ms": 4000})");
  rig->ask(16, CMD_GET);
  zl::message s;
  s.set(ON, true);
  s.set(HAS_KEY, false);
  ASSERT_FALSE(zl::isError(rig->ask(16, CMD_SET, s)));
  rig->pump([] { return false; }, 100);

  zl::message stale;
  stale.set(STD_ID, 8u);
  stale.set(zl::u32_id(0x10001), 68u);
  stale.set(zl::u32_id(16385), 6u);
  stale.set(zl::string_id(4100), "Lobby");
  stale.set(IF_KEY, "lobby-key-1");
  zl::message notice;
  notice.set(SYS_CMD, CMD_NOTIFY);
  notice.set(STD_LIST, vector<zl::message>{stale});
  zl::message n;
  n.set(zl::u32_id(1), 0u);
  n.set(zl::message_id(2), notice);
  ASSERT_FALSE(zl::isError(env.command({20}, faketable::CMD_FT_NOTIFY, n)));
  rig->pump([] { return false; }, 300);
  bool ownerAnswered = false;
  for (const std::string& w : rig->writes(20))
    ownerAnswered = ownerAnswered || w.find("\"cmd\":\"setobj\",\"id\":8,") != std::string::npos;
  ASSERT_FALSE(ownerAnswered) << "the owner answered before the stale notice could be checked";
  const zl::message* local = mirrors->table(Mirrors::IFACES).find(8);
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->has(IF_KEY)) << "the stale notice brought the cleared key back";
  EXPECT_FALSE(local->has(zl::u32_array_id(0xff0014))) << "the clear list is no field of the object";
  EXPECT_FALSE(mode->record().get(HAS_KEY, true));

  // Once the owner has answered, its object has no key either.
  EXPECT_TRUE(rig->pump([&] { return guests().size() == 2 && !guests()[8].has(IF_KEY); }, 20000));
  EXPECT_FALSE(rig->ask(16, CMD_GET).get(HAS_KEY, true));
}

}  // namespace
