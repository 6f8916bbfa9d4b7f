// The guest network of the "wireless" package in a mode of its own: the
// port inventory, the guest module, the bridge that takes the guest
// interfaces in as LAN ports, the guests' forward rules and their access
// entries, against stand-ins for the network service ([20,0] interfaces,
// [20,31] rules), the bridge service ([16,2]) and the wireless service
// ([88,2] entries).
#include <algorithm>
#include <memory>

#include "services/brisconf/mirror/mirrors.h"
#include "services/brisconf/mods/guest/guest_access_entry_mod.h"
#include "services/brisconf/mods/guest/guest_bridge_mod.h"
#include "services/brisconf/mods/guest/guest_forward_rules_mod.h"
#include "services/brisconf/tests/mode_rig.h"

namespace {

using namespace brisconf;

// ether1 (link up) is the WAN port; ether2 and both radios are in bridge
// 10. Radio 6 (no band bit 0) comes first in the inventory, radio 5 second;
// only radio 5 has a guest (7), and one unrelated forward rule and a
// client entry exist.
const char* kNet = R"({"tables": [
  {"handler": 0, "objects": [
    {"id": 1, "u32:0x10001": 1, "raw:1001": "020000000001", "u32:65539": 256},
    {"id": 2, "u32:0x10001": 1, "raw:1001": "020000000002"},
    {"id": 5, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1, "str:2003": "home"},
    {"id": 6, "u32:0x10001": 35, "u32:2001": 2, "u32:2303": 2, "str:2003": "office"},
    {"id": 7, "u32:0x10001": 35, "u32:2051": 5, "str:2003": "visitors"},
    {"id": 10, "u32:0x10001": 12}]},
  {"handler": 31, "objects": [
    {"id": 3, "str:20": "forward", "bool:205": true, "u32:1": 7, "u32:19": 2},
    {"id": 4, "str:20": "forward", "bool:205": true, "u32:1": 2, "u32:19": 2}]}]})";
const char* kBridgePorts = R"({"tables": [{"handler": 2, "objects": [
  {"id": 1, "u32:3": 2, "u32:4": 10}, {"id": 2, "u32:3": 5, "u32:4": 10}, {"id": 3, "u32:3": 6, "u32:4": 10}]}]})";
const char* kWireless = R"({"tables": [{"handler": 2, "objects": [
  {"id": 4, "raw:1": "0200000000dd", "u32:4": 0}]}]})";

const zl::bool_id ON(630);
const zl::string_id NAME(631);
const zl::u32_id VALUE(635);

struct GuestMode : SetupMode {
  GuestMode(ModeHost* host, Mirrors& m)
      : SetupMode(host),
        ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
        guest(this, &ports),
        bridge(this, &ports, &m.table(Mirrors::BRIDGE_PORTS), &guest),
        rules(this, &guest, &m.table(Mirrors::RULES31)),
        access(this, &guest, &m.table(Mirrors::CLIENT_ENTRIES)) {}
  PortsMod ports;
  GuestMod guest;
  AltWanExtraBridgeMod bridge;
  GuestForwardRulesMod rules;
  GuestAccessEntryMod access;
};

class Guest : public bristest::ModeTest<GuestMode> {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFakes({{20, kNet}, {16, kBridgePorts}, {88, kWireless}});
    startOn(env, Variant::Wireless, 6);
    // A subscriber keeps the modes loaded, so the mirrors follow their
    // owners for as long as a test waits.
    rig->client.subscribe({rig->mgr.service(), 6}, CMD_NOTIFY);
  }
  void rule(const char* json) { ASSERT_TRUE(env.addRule(20, json)); }
  // The owner's objects of a table, by id.
  std::map<uint32_t, zl::message> table(unsigned service, unsigned handler) { return env.byId({service, handler}); }
  std::vector<uint32_t> guestsOf(const std::map<uint32_t, zl::message>& ifaces) {
    std::vector<uint32_t> out;
    for (const auto& e : ifaces)
      if (e.second.get(zl::u32_id(0x10001), 0u) == 35 && e.second.get(zl::u32_id(2001), 0u) == 0)
        out.push_back(e.first);
    return out;
  }
  zl::message request(bool on, const char* name) {
    zl::message s;
    s.set(ON, on);
    s.set(NAME, name);
    return s;
  }
  size_t writeCount() { return rig->writes(20).size() + rig->writes(16).size() + rig->writes(88).size(); }
};

// With two radios and only one guest the guest network reads off, and its
// name is the first radio's with "'s Guests". Switching it on adds the
// missing guest, renames the other, takes the new one into the bridge and gives
// each its two forward rules (the existing one of guest 7 is taken over).
TEST_F(Guest, SwitchingOnAddsTheMissingGuest) {
  zl::message r = rig->ask(6, CMD_GET);
  EXPECT_FALSE(r.get(ON, true));
  EXPECT_EQ(r.get(NAME, string()), "office's Guests");
  ASSERT_EQ(mode->guest.ports().size(), 2u);
  EXPECT_EQ(mode->guest.ports()[0], GuestMod::NONE);
  EXPECT_EQ(mode->guest.ports()[1], 7u);
  EXPECT_EQ(mode->rules.fromRules()[1], 3u) << "guest 7's existing rule is its first rule";

  r = rig->ask(6, CMD_SET, request(true, "Visitors"));
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  rig->settle();
  std::map<uint32_t, zl::message> ifaces = table(20, 0);
  std::vector<uint32_t> guests = guestsOf(ifaces);
  ASSERT_EQ(guests.size(), 2u);
  uint32_t added = guests[0] == 7 ? guests[1] : guests[0];
  EXPECT_EQ(ifaces[added].get(zl::u32_id(2051), 0u), 6u) << "the new guest hangs on radio 6";
  for (uint32_t g : guests) {
    EXPECT_EQ(ifaces[g].get(zl::string_id(2003), string()), "Visitors");
    EXPECT_FALSE(ifaces[g].get(STD_DISABLED, true));
  }
  // The new guest joins bridge 10 as a new LAN port; guest 7 was a LAN
  // port already and stays out of it (field 28 was not asked for).
  std::map<uint32_t, zl::message> ports = table(16, 2);
  auto member = [&](uint32_t g) {
    for (const auto& p : ports)
      if (p.second.get(zl::u32_id(3), 0u) == g && p.second.get(zl::u32_id(4), 0u) == 10 &&
          !p.second.get(STD_DISABLED, false))
        return true;
    return false;
  };
  EXPECT_TRUE(member(added));
  EXPECT_FALSE(member(7));
  // Two accept rules per guest in the forward chain; the unrelated rule 4
  // is left alone.
  std::map<uint32_t, zl::message> rules = table(20, 31);
  EXPECT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[4].get(zl::u32_id(1), 0u), 2u);
  for (uint32_t g : guests) {
    int from = 0, to = 0;
    for (const auto& e : rules) {
      const zl::message& x = e.second;
      if (x.get(zl::string_id(20), string()) != "forward" || x.get(zl::u32_id(19), 0u) != 2) continue;
      if (x.get(zl::bool_id(205), false) && x.get(zl::u32_id(1), 0u) == g) ++from;
      if (x.get(zl::bool_id(206), false) && x.get(zl::u32_id(2), 0u) == g) ++to;
    }
    EXPECT_EQ(from, 1) << "guest " << g;
    EXPECT_EQ(to, 1) << "guest " << g;
  }
  EXPECT_EQ(rules.count(3), 1u) << "guest 7's rule was set, not replaced";

  r = rig->ask(6, CMD_GET);
  EXPECT_TRUE(r.get(ON, false));
  EXPECT_EQ(r.get(NAME, string()), "Visitors");
  EXPECT_EQ(r.get(VALUE, 1u), 0u) << "no access entries were asked for";
  EXPECT_TRUE(table(88, 2).size() == 1);

  // The same request again writes nothing.
  size_t before = writeCount();
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, request(true, "Visitors"))));
  rig->settle();
  EXPECT_EQ(writeCount(), before) << bristest::joined(rig->writes(20));
}

// The default name follows the first radio's name; without one it is
// just "Guests". A set that leaves the network off and the name as read
// writes nothing.
TEST_F(Guest, DefaultNameFollowsTheFirstRadio) {
  struct Row {
    const char* radioName;
    const char* expected;
  };
  const Row rows[] = {{"lab", "lab's Guests"}, {"", "Guests"}, {"office", "office's Guests"}};
  rig->ask(6, CMD_GET);
  for (const Row& row : rows) {
    zl::message f;
    f.set(STD_ID, 6u);
    f.set(zl::string_id(2003), row.radioName);
    ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, f)));
    EXPECT_TRUE(rig->pump([&] { return mode->record().get(NAME, string()) == row.expected; }))
        << row.radioName << ": " << mode->record().get(NAME, string()).c_str();
  }
  size_t before = writeCount();
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, request(false, "office's Guests"))));
  rig->settle();
  EXPECT_EQ(writeCount(), before);
  EXPECT_EQ(guestsOf(table(20, 0)), std::vector<uint32_t>{7});
}

// Access entries: a value for the guests adds one entry per guest, the
// first placed before the table's first object, the next before the one
// written for the guest before it; entries that disagree read as 0.
TEST_F(Guest, AccessEntriesFollowTheValue) {
  rig->ask(6, CMD_GET);
  zl::message s = request(true, "Visitors");
  s.set(VALUE, 5u);
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, s)));
  rig->settle();
  std::vector<std::string> w = rig->writes(88);
  ASSERT_EQ(w.size(), 2u) << bristest::joined(w);
  std::vector<uint32_t> guests = mode->guest.ports().size() == 2
                                     ? std::vector<uint32_t>{mode->guest.ports()[0], mode->guest.ports()[1]}
                                     : std::vector<uint32_t>{};
  ASSERT_EQ(guests.size(), 2u);
  vector<uint32_t> ids = mode->access.entries();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(w[0].find("\"u32:0x4\":" + std::to_string(guests[0])), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("\"u32:STD_NEXTID\":4"), std::string::npos) << "before the first object: " << w[0];
  EXPECT_NE(w[1].find("\"u32:0x4\":" + std::to_string(guests[1])), std::string::npos) << w[1];
  EXPECT_NE(w[1].find("\"u32:STD_NEXTID\":" + std::to_string(ids[0])), std::string::npos)
      << "before the previous guest's entry: " << w[1];
  for (const std::string& line : w) EXPECT_NE(line.find("\"u32:0x8\":5"), std::string::npos) << line;
  EXPECT_EQ(rig->ask(6, CMD_GET).get(VALUE, 0u), 5u);

  // One entry disabled elsewhere: the entries disagree.
  zl::message off;
  off.set(STD_ID, ids[1]);
  off.set(STD_DISABLED, true);
  ASSERT_FALSE(zl::isError(env.command({88, 2}, CMD_SETOBJ, off)));
  EXPECT_TRUE(rig->pump([&] { return mode->record().get(VALUE, 9u) == 0; }));
  // The value again re-enables it (no new entries).
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, s)));
  rig->settle();
  EXPECT_EQ(table(88, 2).size(), 3u);
  EXPECT_FALSE(table(88, 2)[ids[1]].get(STD_DISABLED, true));
  EXPECT_EQ(rig->ask(6, CMD_GET).get(VALUE, 0u), 5u);
}

// Switching the guest network off removes the guest interfaces; the
// forward rules and access entries of the guests go with them, and the
// unrelated rule and the client entry stay.
TEST_F(Guest, SwitchingOffRemovesGuestsRulesAndEntries) {
  rig->ask(6, CMD_GET);
  zl::message s = request(true, "Visitors");
  s.set(VALUE, 3u);
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, s)));
  rig->settle();
  ASSERT_EQ(table(20, 31).size(), 5u);
  ASSERT_EQ(table(88, 2).size(), 3u);

  zl::message r = rig->ask(6, CMD_SET, request(false, "Visitors"));
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  ASSERT_TRUE(rig->pump([&] { return guestsOf(table(20, 0)).empty(); }));
  ASSERT_TRUE(rig->pump([&] { return table(20, 31).size() == 1 && table(88, 2).size() == 1; }))
      << bristest::joined(rig->writes(20)) << bristest::joined(rig->writes(88));
  EXPECT_EQ(table(20, 31).begin()->first, 4u);
  EXPECT_EQ(table(88, 2).begin()->first, 4u);
  EXPECT_EQ(mode->guest.ports()[0], GuestMod::NONE);
  EXPECT_EQ(mode->guest.ports()[1], GuestMod::NONE);
  r = rig->ask(6, CMD_GET);
  EXPECT_FALSE(r.get(ON, true));
  EXPECT_EQ(r.get(VALUE, 1u), 0u);
}

// The network service refusing the new guest fails the set with its text;
// no rule or entry is written for the guest that does not exist.
TEST_F(Guest, RefusedGuestFailsTheSetAndGetsNoRules) {
  rule(R"({"name": "full", "path": [20, 0], "cmd": "addobj", "refuse": "no more interfaces"})");
  rig->ask(6, CMD_GET);
  zl::message s = request(true, "Visitors");
  s.set(VALUE, 5u);
  zl::message r = rig->ask(6, CMD_SET, s);
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  EXPECT_EQ(zl::getError(r), "no more interfaces");
  rig->settle();
  EXPECT_EQ(guestsOf(table(20, 0)), std::vector<uint32_t>{7});
  // The guest list did not change: the forward rules are not touched.
  for (const std::string& line : rig->writes(20))
    EXPECT_EQ(line.find("[20,31]"), std::string::npos) << line;
  EXPECT_EQ(table(20, 31).size(), 2u);
  EXPECT_TRUE(rig->writes(88).empty()) << "a radio without guest: no access entries";
  r = rig->ask(6, CMD_GET);
  EXPECT_FALSE(r.get(ON, true));
  EXPECT_EQ(r.get(VALUE, 1u), 0u);
}

// A new name for a guest network that is to be on is checked before
// anything is written: 1-32 bytes without control characters. The name as
// read passes even when it is longer (a default name after a long radio
// name): the owner judges it.
TEST_F(Guest, BadNamesWriteNothing) {
  struct Row {
    std::string name;
    bool accepted;
  };
  const Row rows[] = {{"", false}, {std::string(33, 'n'), false}, {"tab\there", false},
                      {std::string(32, 'n'), true}};
  rig->ask(6, CMD_GET);
  for (const Row& row : rows) {
    size_t before = writeCount();
    zl::message r = rig->ask(6, CMD_SET, request(true, row.name.c_str()));
    rig->settle();
    if (row.accepted) {
      EXPECT_FALSE(zl::isError(r)) << row.name;
      EXPECT_EQ(rig->ask(6, CMD_GET).get(NAME, string()), row.name.c_str());
      continue;
    }
    EXPECT_EQ(zl::getErrno(r), ERR_INVALID) << row.name;
    EXPECT_EQ(writeCount(), before) << "a refused request wrote: " << row.name;
    EXPECT_FALSE(mode->record().get(ON, true)) << row.name;
  }
  zl::message f;
  f.set(STD_ID, 6u);
  f.set(zl::string_id(2003), std::string(30, 'r').c_str());
  ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, f)));
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, request(false, ""))));  // no guests: the default name
  std::string longDefault = std::string(30, 'r') + "'s Guests";
  ASSERT_TRUE(rig->pump([&] { return mode->record().get(NAME, string()) == longDefault.c_str(); }));
  EXPECT_FALSE(zl::isError(rig->ask(6, CMD_SET, request(true, longDefault.c_str()))));
}

// Which forward rules count as a guest's own: the forward chain, matching
// (not negated) the guest as the in-interface (first rule) or as the
// out-interface (second rule); others are left alone.
TEST_F(Guest, ForwardRulesOfAGuest) {
  struct Row {
    const char* rule;
    bool second;  // expected as guest 7's second rule (else: not adopted)
  };
  const Row rows[] = {
      {R"({"str:20": "forward", "bool:206": true, "bool:15": true, "u32:2": 7, "u32:19": 2})", false},
      {R"({"str:20": "input", "bool:206": true, "u32:2": 7, "u32:19": 2})", false},
      {R"({"str:20": "forward", "bool:206": false, "u32:2": 7, "u32:19": 2})", false},
      {R"({"str:20": "forward", "bool:206": true, "u32:2": 5, "u32:19": 2})", false},
      {R"({"str:20": "forward", "bool:206": true, "u32:2": 7, "u32:19": 2})", true},
  };
  rig->ask(6, CMD_GET);
  ASSERT_EQ(mode->rules.toRules().size(), 2u);
  for (const Row& row : rows) {
    zl::message add;
    add.set(zl::u32_id(1), 31u);
    add.set(zl::string_id(2), row.rule);
    zl::message r = env.command({20}, faketable::CMD_FT_ADD, add);
    ASSERT_FALSE(zl::isError(r));
    uint32_t id = r.get(zl::u32_array_id(1), vector<uint32_t>{0})[0];
    ASSERT_TRUE(rig->pump([&] { return mirrors->table(Mirrors::RULES31).find(id) != nullptr; }));
    rig->settle();
    EXPECT_EQ(mode->rules.toRules()[1] == id, row.second) << row.rule;
    EXPECT_EQ(mode->rules.fromRules()[1], 3u) << row.rule;
    EXPECT_EQ(mode->rules.toRules()[0], GuestMod::NONE) << "radio 6 has no guest";
  }
  // A negated in-interface match is no first rule: a fresh read without
  // rule 3 finds none.
  ASSERT_TRUE(env.remove(20, 31, 3));
  zl::message add;
  add.set(zl::u32_id(1), 31u);
  add.set(zl::string_id(2), R"({"str:20": "forward", "bool:205": true, "bool:14": true, "u32:1": 7, "u32:19": 2})");
  zl::message r = env.command({20}, faketable::CMD_FT_ADD, add);
  ASSERT_FALSE(zl::isError(r));
  uint32_t negated = r.get(zl::u32_array_id(1), vector<uint32_t>{0})[0];
  EXPECT_TRUE(rig->pump([&] {
    const zl::message* o = mirrors->table(Mirrors::RULES31).find(negated);
    return o && o->get(zl::bool_id(14), false);
  }));
  rig->settle();
  EXPECT_EQ(mode->rules.fromRules()[1], GuestMod::NONE);
}

}  // namespace
