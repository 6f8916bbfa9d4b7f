// The wireless interface modules of the "wireless" package against
// stand-ins for the network service ([20,0] radios and their type-61
// view), the bridge service ([16,2]) and the wireless service 88 ([88,24],
// [88,155]).
#include <functional>
#include <memory>

#include "services/brisconf/mods/bridge_mod.h"
#include "services/brisconf/mods/wireless/radio.h"
#include "services/brisconf/mods/wireless/radio_mode_mods.h"
#include "services/brisconf/mods/wireless/service88_mods.h"
#include "services/brisconf/mods/wireless/station_status_mod.h"
#include "services/brisconf/mods/wireless/wireless_mod.h"
#include "services/brisconf/tests/mode_rig.h"

namespace {

using bristest::joined;
using namespace brisconf;

// ether1 (WAN), ether2 in bridge 10; radio 5 of group 1 (band bit 0), radio
// 6 of group 2. The provider lists group 2 first: [6, 5]. Object 7 is the
// type-61 twin of radio 5.
const char* kNet = R"({"tables": [{"handler": 0, "objects": [
  {"id": 1, "u32:0x10001": 1, "raw:1001": "020000000001"},
  {"id": 2, "u32:0x10001": 1, "raw:1001": "020000000002"},
  {"id": 5, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1, "raw:1001": "020000000005", "str:2003": "north",
   "u32:2004": 6, "u32:2074": 3, "u32:2075": 0, "u32:2221": 7, "u32:2274": 5, "bool:2030": true,
   "u32:2002": 1, "u32:2222": 40, "u32:2329": 41, "u32:2284": 0, "str:2285": "eu"},
  {"id": 6, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 0, "raw:1001": "020000000006", "str:2003": "south",
   "u32:2306": 5180, "u32:2074": 9, "u32:2075": 105, "u32:2221": 2, "u32:2002": 1, "u32:2222": 50},
  {"id": 7, "u32:0x10001": 61, "raw:1001": "020000000005",
   "msg:28680": {"str:4100": "twin-north", "u32:24578": 11, "u32:4114": 13}},
  {"id": 10, "u32:0x10001": 12}]}]})";
// Field 3 is the member port and field 4 its bridge, so this one entry puts interface 2 into
// bridge 10 and leaves interface 1 and both radios outside.
const char* kBridge = R"({"tables": [{"handler": 2, "objects": [{"id": 1, "u32:3": 2, "u32:4": 10}]}]})";
const char* k88 = R"({"tables": [
  {"handler": 24, "record": {"bool:3": false}},
  {"handler": 155, "record": {"bool:1": false}}]})";

// The values used in kNet are 1 for the Ethernet ports, 35 for the radios, 61 for the twin and 12
// for the bridge.
const zl::u32_id IF_TYPE(0x10001);

// The radio list of [88,24] as "a,b".
std::string list_(const zl::message& m) {
  // A record without field 1 gives the same empty string as an empty list, so a comparison with
  // this text cannot tell the two apart.
  std::string out;
  if (const vector<uint32_t>* l = m.find(zl::u32_array_id(1)))
    for (uint32_t v : *l) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// The modules of one test in a mode of their own; `build` adds them after
// the port provider and the bridge.
struct RadioMode : SetupMode {
  // Members are built in declaration order and destroyed in reverse. So ports exists before bridge
  // takes its address, and mods, declared last, is destroyed while the ports and bridge its
  // modules were given are still there. Keep this order when adding members.
  RadioMode(ModeHost* host, ObjMap* ifaces, ObjMap* type61, ObjMap* none, ObjMap* bridgePorts)
      : SetupMode(host), ports(this, ifaces, type61, none), bridge(this, &ports, bridgePorts) {}
  PortsMod ports;
  AltWanBridgeMod bridge;
  // Owns the modules under test. The raw pointers the tests keep to them are valid only as long as
  // the mode lives.
  std::vector<std::unique_ptr<Mod>> mods;
};

class Radios : public bristest::ModeTest<RadioMode> {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFakes({{20, kNet}, {16, kBridge}, {88, k88}});
  }
  // The loop, the mirrors, the mode; `add` builds the modules under test.
  template <class F>
  void start(F add) {
    begin(env);
    // Two mirrors follow the same table [20,0] with opposite filters, so each object lands in
    // exactly one: the twin 7 in type61, the rest in ifaces. An object without a type reads as 0
    // and counts as an interface. The filters are set before bind, so that the first load already
    // goes through them.
    ifaces.setFilter([](const zl::message& o) { return o.get(IF_TYPE, 0u) != 61; });
    type61.setFilter([](const zl::message& o) { return o.get(IF_TYPE, 0u) == 61; });
    ifaces.bind({20, 0});
    type61.bind({20, 0});
    bridgePorts.bind({16, 2});
    s24.bind({88, 24});
    s155.bind({88, 155});
    // The map none is never bound, so the port provider gets an empty map as its third source.
    mode.reset(new RadioMode(&rig->mgr, &ifaces, &type61, &none, &bridgePorts));
    // The modules are added before the mode is registered as handler 3, so it is complete when
    // requests can reach it.
    add(*mode);
    addMode(3);
  }
  // The log of writes to one service as a single text, by default the network service; an empty
  // string means nothing was written.
  std::string writes(unsigned service = 20) { return joined(rig->writes(service)); }
  // A network-service object as the stand-in holds it now.
  zl::message object(unsigned id) { return env.object({20, 0}, id); }

  ObjMap ifaces, type61, none, bridgePorts;
  ObjHolder s24, s155;
};

// The mode takes ownership through mods; the returned pointer is for inspection only and must not
// be deleted or used after TearDown.
WirelessMod* addWireless(RadioMode& m, ObjHolder* s24, bool dual) {
  auto* w = new WirelessMod(&m, &m.ports, s24, dual);
  m.mods.emplace_back(w);
  return w;
}

// The group follows field 2303: 1 on radio 5, 0 on radio 6. Radio 5 has 2004 = 6, which shows as
// 605, while radio 6 has 2306 = 5180, which shows as 642.
TEST_F(Radios, WirelessReadsPrimaryAndSecondary) {
  WirelessMod* w = nullptr;
  start([&](RadioMode& m) { w = addWireless(m, &s24, true); });
  zl::message r = get();
  EXPECT_EQ(w->primary(), 5u) << "the group-1 radio is the primary even though the provider lists it second";
  EXPECT_EQ(w->secondary(), 6u);
  EXPECT_EQ(r.get(zl::u32_id(608), 0u), 5u);
  EXPECT_EQ(r.get(zl::u32_id(649), 0u), 5u);
  EXPECT_EQ(r.get(zl::u32_id(648), 0u), 6u);
  EXPECT_EQ(r.get(zl::string_id(604), string()), "north");
  EXPECT_EQ(r.get(zl::u32_id(605), 0u), 6u);
  EXPECT_FALSE(r.has(zl::u32_id(602))) << "only one of the two channel fields";
  EXPECT_EQ(r.get(zl::string_id(645), string()), "south");
  EXPECT_EQ(r.get(zl::u32_id(642), 0u), 5180u);
  // The field type is part of its identity: the string 645 is the secondary's name and is present,
  // while the number 645 is a different field and must be absent.
  EXPECT_FALSE(r.has(zl::u32_id(645)));
  EXPECT_EQ(r.get(zl::u32_id(613), 0u), 4u) << "channel mode 5 shows as 4";
  EXPECT_FALSE(r.get(zl::bool_id(612), true)) << "612 is the inverse of 2030";
  EXPECT_EQ(r.get(zl::u32_id(650), 0u), 40u);
  EXPECT_EQ(r.get(zl::u32_id(652), 0u), 50u);
  EXPECT_EQ(r.get(zl::u32_id(654), 0u), 105u);
  EXPECT_EQ(r.get(zl::u32_id(502), 9u), 1u);
  // The default 9 differs from the expected 0, so a missing field fails the check instead of
  // passing by accident. The other defaults in these tests are mostly picked the same way.
  EXPECT_EQ(r.get(zl::u32_id(503), 9u), 0u);
  EXPECT_EQ(r.get(zl::u32_id(607), 0u), 2u) << "the secondary's 2221 is read last";
}

// While [88,24] field 3 is on, the twin's name, 24578 and 4114 replace
// the radio's own.
TEST_F(Radios, TwinReplacesNameAndChannelFields) {
  // Switched on before start(), so the first record is already built with the twin in effect.
  zl::message on;
  on.set(zl::bool_id(3), true);
  ASSERT_FALSE(zl::isError(env.command({88, 24}, CMD_SET, on)));
  WirelessMod* w = nullptr;
  start([&](RadioMode& m) { w = addWireless(m, &s24, true); });
  zl::message r = get();
  EXPECT_EQ(w->primary(), 5u);
  // Object 7 carries the same field 1001 as radio 5. Its nested message holds 4100 = "twin-north"
  // and 24578 = 11, which show as 604 and 601.
  EXPECT_EQ(r.get(zl::string_id(604), string()), "twin-north");
  EXPECT_EQ(r.get(zl::u32_id(601), 0u), 11u);
  EXPECT_EQ(r.get(zl::string_id(645), string()), "south") << "radio 6 has no twin";

  // The twins go away with field 3: the radio's own fields again.
  zl::message off;
  off.set(zl::bool_id(3), false);
  ASSERT_FALSE(zl::isError(env.command({88, 24}, CMD_SET, off)));
  // The change reaches the mode through its mirror of [88,24], some time after the command is
  // answered, so the test runs the loop until the record follows. No new get is sent.
  EXPECT_TRUE(rig->pump([&] { return mode->record().get(zl::string_id(604), string()) == "north"; }));
}

// A single module writes only the provider's first radio, even with two.
TEST_F(Radios, SingleNeverWritesASecondRadio) {
  // Without dual the group plays no part: the provider's list is [6, 5], so 604 goes to radio 6
  // here, whereas a dual module treats radio 5 as the primary.
  start([&](RadioMode& m) { addWireless(m, &s24, false); });
  get();
  zl::message s;
  s.set(zl::string_id(604), "renamed");
  s.set(zl::u32_id(607), 9u);
  ASSERT_FALSE(zl::isError(set(s)));
  std::string w = writes();
  // The comma after the number keeps the search from matching a longer id such as 60.
  EXPECT_NE(w.find("\"id\":6,"), std::string::npos) << w;
  EXPECT_EQ(w.find("\"id\":5,"), std::string::npos) << w;
  EXPECT_EQ(object(6).get(zl::string_id(2003), string()), "renamed");
}

// The cases of the set, each against a fresh stand-in: which radios get
// which fields.
TEST_F(Radios, DualSetCases) {
  struct Case {
    const char* what;
    std::function<void(zl::message&)> request;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"only 607 changed: 2221 of every radio",
       [](zl::message& s) { s.set(zl::u32_id(607), 21u); },
       [&] {
         // The radios start with different values, 7 and 2, so equal values afterwards show that
         // both were written.
         EXPECT_EQ(object(5).get(zl::u32_id(2221), 0u), 21u);
         EXPECT_EQ(object(6).get(zl::u32_id(2221), 0u), 21u);
       }},
      {"602 newly given where the record had 605: 2306, not 2004",
       [](zl::message& s) { s.set(zl::u32_id(602), 2437u); },
       [&] {
         // Radio 5 starts with 2004 = 6 and no 2306, so the record shows 605. A request with 602 =
         // 2437 must create 2306 and leave the old 6 in place.
         EXPECT_EQ(object(5).get(zl::u32_id(2306), 0u), 2437u);
         EXPECT_EQ(object(5).get(zl::u32_id(2004), 0u), 6u);
       }},
      {"605 given again: 2004",
       [](zl::message& s) { s.set(zl::u32_id(605), 11u); },
       [&] { EXPECT_EQ(object(5).get(zl::u32_id(2004), 0u), 11u); }},
      {"secondary name and 641 go to the group-2 radio only",
       [](zl::message& s) {
         s.set(zl::string_id(645), "south-2");
         s.set(zl::u32_id(641), 12u);
       },
       [&] {
         // Radio 6 goes from "south" and 9 to "south-2" and 12, while radio 5 must keep "north"
         // and 3.
         EXPECT_EQ(object(6).get(zl::string_id(2003), string()), "south-2");
         EXPECT_EQ(object(6).get(zl::u32_id(2074), 0u), 12u);
         EXPECT_EQ(object(5).get(zl::string_id(2003), string()), "north");
         EXPECT_EQ(object(5).get(zl::u32_id(2074), 0u), 3u);
       }},
      {"612 true switches 2030 off on both, 619 writes 2284 = 1",
       [](zl::message& s) {
         s.set(zl::bool_id(612), true);
         s.set(zl::bool_id(619), true);
       },
       [&] {
         EXPECT_FALSE(object(5).get(zl::bool_id(2030), true));
         // Radio 6 has no field 2030 at first, and the default here is true, so this passes only
         // if the set really wrote false.
         EXPECT_FALSE(object(6).get(zl::bool_id(2030), true));
         EXPECT_TRUE(object(6).get(zl::bool_id(2328), false));
         EXPECT_EQ(object(5).get(zl::u32_id(2284), 0u), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    env.tearDown();
    SetUp();
    start([&](RadioMode& m) { addWireless(m, &s24, true); });
    get();
    zl::message s;
    c.request(s);
    ASSERT_FALSE(zl::isError(set(s)));
    c.check();
  }
}

TEST_F(Radios, UnchangedRequestWritesNothing) {
  start([&](RadioMode& m) { addWireless(m, &s24, true); });
  zl::message r = get();
  // The values sent back are "north", "south", 605 = 6 and 607 = 2. Radio 5 itself holds 2221 = 7,
  // so the absence of writes also shows that 607 is compared with the record and not with each
  // radio.
  zl::message same;
  for (unsigned f : {604u, 645u})
    same.set(zl::string_id(f), r.get(zl::string_id(f), string()));
  same.set(zl::u32_id(605), r.get(zl::u32_id(605), 0u));
  same.set(zl::u32_id(607), r.get(zl::u32_id(607), 0u));
  ASSERT_FALSE(zl::isError(set(same)));
  EXPECT_EQ(writes(), "");
}

// The radio-mode conditions: which radio modes each variant accepts, what
// a set writes to the first radio (6) and whether it stays on.
TEST_F(Radios, RadioModeVariants) {
  // The mode and disabled values are put on radio 6 before the start. usable is the module's
  // verdict before the set; written and writesDisabled are the radio's 2002 and disabled flag
  // after it.
  struct Case {
    const char* what;
    uint32_t mode;
    bool disabled;
    bool station;  // StationModeMod, else ApModeMod
    int variant;
    bool usable;
    int written;  // -1: nothing written
    bool writesDisabled;
  };
  // Usable does not imply that a set leaves the radio alone: station 1 accepts mode 9, yet the set
  // changes it to 0 and disables the radio. In rows with -1 the last column is not looked at.
  const Case cases[] = {
      {"station 1 accepts 0", 0, false, true, 1, true, -1, false},
      {"station 1 accepts 9, turns it into 0 when routed", 9, false, true, 1, true, 0, true},
      {"station 1 keeps 6", 6, false, true, 1, true, -1, false},
      {"station 1: an access point becomes 0", 1, false, true, 1, false, 0, true},
      {"station 2 refuses 0 and sets 10", 0, false, true, 2, false, 10, true},
      {"station 2 keeps 8", 8, false, true, 2, true, -1, false},
      {"ap 1 accepts 5", 5, false, false, 1, true, -1, false},
      {"ap 1 refuses 2 and sets 1", 2, false, false, 1, false, 1, false},
      {"ap 2 accepts 2", 2, false, false, 2, true, -1, false},
      {"ap 2: a disabled access point is switched on", 1, true, false, 2, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    env.tearDown();
    SetUp();
    zl::message radio;
    radio.set(STD_ID, 6u);
    radio.set(zl::u32_id(2002), c.mode);
    radio.set(STD_DISABLED, c.disabled);
    // Only the given fields change; the radio keeps its type, name and the rest. This is done
    // before start(), so the mirrors load the altered radio.
    ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, radio)));
    Mod* mod = nullptr;
    start([&](RadioMode& m) {
      if (c.station)
        mod = new StationModeMod(&m, &m.ports, &m.bridge, StationModeMod::Variant(c.variant));
      else
        mod = new ApModeMod(&m, &m.ports, ApModeMod::Variant(c.variant));
      m.mods.emplace_back(mod);
    });
    zl::message r = get();
    EXPECT_EQ(mod->isUsable(), c.usable);
    if (c.station) {
      // Field 803 is 1 only for a usable, enabled station. Mode 0 gives 1 with station variant 1
      // but 0 with variant 2, which refuses that mode.
      EXPECT_EQ(r.get(zl::u32_id(803), 9u), c.usable && !c.disabled ? 1u : 0u);
    }
    // Counted after the get and before the set, so that only writes caused by the set can change
    // the number.
    size_t before = rig->writes(20).size();
    ASSERT_FALSE(zl::isError(set(zl::message())));
    zl::message now = object(6);
    if (c.written < 0) {
      EXPECT_EQ(rig->writes(20).size(), before) << writes();
      continue;
    }
    EXPECT_EQ(now.get(zl::u32_id(2002), 99u), uint32_t(c.written));
    // A radio without the flag counts as enabled, hence the default false.
    EXPECT_EQ(now.get(STD_DISABLED, false), c.writesDisabled);
  }
}

// A station of the active mode that was up stays up when its mode changes.
TEST_F(Radios, WorkingStationStaysOnWhenItsModeChanges) {
  zl::message radio;
  radio.set(STD_ID, 6u);
  radio.set(zl::u32_id(2002), 9u);
  ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, radio)));
  start([&](RadioMode& m) {
    m.mods.emplace_back(new StationModeMod(&m, &m.ports, &m.bridge, StationModeMod::ANY_STATION));
  });
  get();
  ASSERT_FALSE(zl::isError(set(zl::message())));  // the mode is active now
  EXPECT_TRUE(object(6).get(STD_DISABLED, false)) << "a station of an inactive mode is switched off";
  radio.set(zl::u32_id(2002), 9u);
  radio.set(STD_DISABLED, false);
  ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, radio)));
  // The second set must find the station up again. Without this wait the mirror could still hold
  // the disabled radio left by the first set.
  ASSERT_TRUE(rig->pump([&] { return mode->record().get(zl::u32_id(803), 0u) == 1u; }));
  ASSERT_FALSE(zl::isError(set(zl::message())));
  EXPECT_EQ(object(6).get(zl::u32_id(2002), 9u), 0u);
  EXPECT_FALSE(object(6).get(STD_DISABLED, true));
}

// The access-point radios: usable with one radio of each group (dual) or
// exactly one (single); channel widths outside 101-117 and channel modes
// 3-6 do not count.
TEST_F(Radios, ApRadiosUsability) {
  // Radio 6 stays as in kNet, an enabled access point of width 105 that counts for group 2. So
  // each verdict depends on whether radio 5 counts too: dual needs it, single needs it not to.
  struct Case {
    const char* what;
    std::function<void(zl::message&)> radio5;  // fields set on radio 5
    bool dual, usable;
  };
  // Radio 5 starts in channel mode 5, which does not count; 2 makes it a plain access point. Its
  // width of 0 is accepted although it lies outside 101-117.
  auto plain = [](zl::message& f) { f.set(zl::u32_id(2274), 2u); };
  const Case cases[] = {
      {"both plain access points: dual", plain, true, true},
      {"both plain access points: single sees two", plain, false, false},
      {"radio 5 in channel mode 5: single", [](zl::message&) {}, false, true},
      {"radio 5 of width 300: dual misses it",
       [&](zl::message& f) {
         plain(f);
         f.set(zl::u32_id(2075), 300u);
       },
       true, false},
      {"radio 5 a station: single",
       [&](zl::message& f) {
         // As a station radio 5 no longer counts, which leaves radio 6 as the only access point
         // and satisfies the single variant.
         plain(f);
         f.set(zl::u32_id(2002), 8u);
       },
       false, true},
      {"radio 5 disabled: dual misses it",
       [&](zl::message& f) {
         plain(f);
         f.set(STD_DISABLED, true);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    env.tearDown();
    SetUp();
    zl::message f;
    c.radio5(f);
    f.set(STD_ID, 5u);
    ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, f)));
    Mod* mod = nullptr;
    start([&](RadioMode& m) {
      mod = new ApRadiosMod(&m, &m.ports, &m.bridge, c.dual);
      m.mods.emplace_back(mod);
    });
    get();
    EXPECT_EQ(mod->isUsable(), c.usable);
  }
}

// A set makes every radio a plain enabled access point and the mode
// routed (request field 1 = 1).
TEST_F(Radios, ApRadiosSetWritesEveryRadio) {
  // Each radio starts with something to correct: radio 6 has width 300 and is disabled, radio 5 is
  // in channel mode 5.
  zl::message f;
  f.set(STD_ID, 6u);
  f.set(zl::u32_id(2075), 300u);
  f.set(STD_DISABLED, true);
  ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, f)));
  start([&](RadioMode& m) { m.mods.emplace_back(new ApRadiosMod(&m, &m.ports, &m.bridge, true)); });
  get();
  ASSERT_FALSE(zl::isError(set(zl::message())));
  for (unsigned id : {5u, 6u}) {
    zl::message o = object(id);
    EXPECT_EQ(o.get(zl::u32_id(2002), 0u), 1u) << id;
    EXPECT_EQ(o.get(zl::u32_id(2274), 0u), 2u) << id;
    EXPECT_FALSE(o.get(STD_DISABLED, true)) << id;
  }
  EXPECT_EQ(object(6).get(zl::u32_id(2075), 9u), 0u) << "a width outside 101-117 is reset";
  EXPECT_EQ(object(5).get(zl::u32_id(2075), 9u), 0u);
  // The request sent was empty, so this value was added by the module while the set was handled.
  EXPECT_EQ(mode->lastRequest().get(zl::u32_id(1), 0u), 1u);
  EXPECT_TRUE(mode->usable());
}

TEST_F(Radios, Service88Settings) {
  Mod *flag = nullptr, *list = nullptr, *enable = nullptr;
  // [88,24] field 3 on, radio list empty: the flag module turns it off, the
  // list module on again with both radios; they cannot both be usable.
  zl::message on;
  on.set(zl::bool_id(3), true);
  ASSERT_FALSE(zl::isError(env.command({88, 24}, CMD_SET, on)));
  start([&](RadioMode& m) {
    flag = new Service88FlagMod(&m, &s24);
    m.mods.emplace_back(flag);
  });
  get();
  EXPECT_FALSE(flag->isUsable());
  ASSERT_FALSE(zl::isError(set(zl::message())));
  EXPECT_FALSE(env.command({88, 24}, CMD_GET).get(zl::bool_id(3), true));
  EXPECT_TRUE(flag->isUsable());

  TearDown();
  start([&](RadioMode& m) {
    list = new Service88ListMod(&m, &m.ports, &m.bridge, &s24);
    enable = new Service88EnableMod(&m, &s155);
    m.mods.emplace_back(list);
    m.mods.emplace_back(enable);
  });
  get();
  EXPECT_FALSE(list->isUsable());
  EXPECT_FALSE(enable->isUsable());
  ASSERT_FALSE(zl::isError(set(zl::message())));
  zl::message s = env.command({88, 24}, CMD_GET);
  EXPECT_TRUE(s.get(zl::bool_id(3), false));
  // With just two radios both are listed, in the provider's order.
  EXPECT_EQ(list_(s), "6,5");
  EXPECT_EQ(s.get(zl::u32_id(5), 0u), 10u) << "the bridge";
  EXPECT_TRUE(env.command({88, 155}, CMD_GET).get(zl::bool_id(1), false));
  EXPECT_TRUE(list->isUsable());
  EXPECT_TRUE(enable->isUsable());
  // Usable now: a second set writes nothing to service 88.
  size_t before = rig->writes(88).size();
  ASSERT_FALSE(zl::isError(set(zl::message())));
  EXPECT_EQ(rig->writes(88).size(), before);
}

// More than two radios: one outside group 1 and the first of group 1.
TEST_F(Radios, Service88ListPicksOneRadioOfEachGroup) {
  // The new radios take ids 3 and 4. They are added before start(), so the provider sees all four
  // radios from the beginning.
  ASSERT_TRUE(env.addObjects(20, 0, R"([{"u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1},
      {"u32:0x10001": 35, "u32:2001": 1, "u32:2303": 0}])"));
  start([&](RadioMode& m) { m.mods.emplace_back(new Service88ListMod(&m, &m.ports, &m.bridge, &s24)); });
  get();
  ASSERT_EQ(mode->ports.ports().size(), 4u);
  ASSERT_FALSE(zl::isError(set(zl::message())));
  // Ids in order: 3 (group 1), 4 (group 2), 5 (group 1), 6 (group 2).
  EXPECT_EQ(list_(env.command({88, 24}, CMD_GET)), "4,3");
}

// The station status: polled while the first radio is an enabled station.
TEST_F(Radios, StationStatusPollsWhileAStation) {
  zl::message f;
  f.set(STD_ID, 6u);
  f.set(zl::u32_id(2002), 8u);
  f.set(zl::raw_id(3104), vector<unsigned char>{2, 0, 0, 0, 0, 0x99});
  f.set(zl::u32_id(3105), 300u);
  // Read as a signed 32-bit number this is -60; it passes through to 205 and into the history
  // unchanged.
  f.set(zl::u32_id(3140), 0xffffffc4u);
  f.set(zl::u32_id(3100), 4u);
  ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, f)));
  StationStatusMod* st = nullptr;
  start([&](RadioMode& m) {
    st = new StationStatusMod(&m, &m.ports);
    m.mods.emplace_back(st);
  });
  // A local object that the manager knows by pointer, so the test unsubscribes and removes it at
  // the end, before it goes out of scope.
  zl::Handler page;
  rig->mgr.addHandler(51, &page);
  page.subscribe({rig->mgr.service(), 3}, CMD_NOTIFY);
  zl::message r;
  EXPECT_TRUE(rig->pump([&] {
    r = mode->record();
    const vector<uint32_t>* h = r.find(zl::u32_array_id(800));
    // The history is a flat array with three numbers per poll: a time in seconds, then the values
    // of 204 and 205. Six numbers therefore mean two polls, with their times at positions 0 and 3.
    return h && h->size() >= 6;
  }, 20000));
  EXPECT_EQ(r.get(zl::u32_id(204), 0u), 300u);
  EXPECT_EQ(r.get(zl::u32_id(205), 0u), 0xffffffc4u);
  EXPECT_EQ(r.get(zl::u32_id(210), 0u), 4u);
  EXPECT_EQ(r.get(zl::u32_id(209), 0u), 0xffffffffu) << "209 defaults to -1";
  EXPECT_EQ(r.get(zl::raw_id(202), vector<unsigned char>()).size(), 6u);
  const vector<uint32_t>& h = *r.find(zl::u32_array_id(800));
  EXPECT_EQ(h[1], 300u);
  EXPECT_EQ(h[2], 0xffffffc4u);
  // Polled every second (a period of ten seconds is a fault).
  EXPECT_LT(h[3] - h[0], 8u) << "seconds between two polls";

  // The radio becomes an access point: polling stops, the history empties.
  f = zl::message();
  f.set(STD_ID, 6u);
  f.set(zl::u32_id(2002), 1u);
  ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, f)));
  EXPECT_TRUE(rig->pump([&] { return !st->polling(); }));
  r = mode->record();
  // The default has one element, so a missing field 800 fails; the history must be present and
  // empty.
  EXPECT_TRUE(r.get(zl::u32_array_id(800), vector<uint32_t>{1}).empty());
  vector<unsigned char> peer = r.get(zl::raw_id(202), vector<unsigned char>());
  // The peer address is not removed but reset to six zero bytes. The size is asserted first,
  // because the loop below would pass on an empty value.
  ASSERT_EQ(peer.size(), 6u);
  for (unsigned char b : peer) EXPECT_EQ(b, 0);
  page.unsubscribe({rig->mgr.service(), 3}, CMD_NOTIFY);
  rig->mgr.removeHandler(51);
}

}  // namespace
