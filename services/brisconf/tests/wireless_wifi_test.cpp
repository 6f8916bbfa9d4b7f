// The Wi-Fi name and key modules: WifiMod on the "wifi" package's type-68
// radios ([20,0] and [138,10]) and BandConfigMod on the "wireless"
// package's band configurations, security object and provisioning entries
// ([88,152], [88,150], [88,154]; [88,14] security profiles).
#include <functional>
#include <map>
#include <memory>

#include "services/brisconf/mods/wireless/band_config_mod.h"
#include "services/brisconf/mods/wireless/radio_mode_mods.h"
#include "services/brisconf/mods/wireless/wifi_mod.h"
#include "services/brisconf/tests/mode_rig.h"

namespace {

using bristest::joined;
using namespace brisconf;

// Radios 5 and 6 are type-35 radios of groups 1 and 2 for the band
// configurations' fall-back.
const char* kNet35 = R"({"tables": [{"handler": 0, "objects": [
  {"id": 5, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1, "str:2003": "north", "u32:2074": 3,
   "u32:2221": 7, "u32:2225": 1},
  {"id": 6, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 0, "str:2003": "south", "u32:2074": 9,
   "u32:2221": 2}]}]})";
// Radio 20 is capable (its [138,10] entry offers mode 130), radio 21 is
// not; the provider lists 21 first.
const char* kNet68 = R"({"tables": [{"handler": 0, "objects": [
  {"id": 20, "u32:0x10001": 68, "u32:16385": 4294967295, "raw:0x4000": "aa01", "str:4100": "home",
   "u32:4097": 3, "str:8196": "first secret"},
  {"id": 21, "u32:0x10001": 68, "u32:16385": 4294967295, "raw:0x4000": "aa02", "str:4100": "home-5",
   "str:8196": "first secret"}]}]})";
// The entries share no id with the radios; the bytes aa01 and aa02 tie them to radios 20 and 21,
// whose 0x4000 holds the same values. Only aa01 offers 130, which makes radio 20 the capable one.
const char* k138 = R"({"tables": [{"handler": 10, "objects": [
  {"id": 1, "raw:46081": "aa01", "msg[]:46086": [{"u32:46087": 130}]},
  {"id": 2, "raw:46081": "aa02", "msg[]:46086": [{"u32:46087": 1}]}]}]})";
// The configuration, security and provisioning tables start empty, so whatever is found there was
// added by the test or by the module. Profile 1 supplies the key for the fall-back read.
const char* k88 = R"({"tables": [
  {"handler": 14, "objects": [{"id": 1, "str:2": "default", "u32:3": 3, "str:4": "radio key 1"}]},
  {"handler": 150, "objects": []},
  {"handler": 152, "objects": []},
  {"handler": 154, "objects": []}]})";

struct WifiMode : SetupMode {
  WifiMode(ModeHost* host, ObjMap* ifaces, ObjMap* none, ObjMap* radios138)
      : SetupMode(host), ports(this, ifaces, none, radios138) {}
  PortsMod ports;
  // Declared after ports so that it is destroyed first; the Wi-Fi modules are handed a pointer to
  // ports.
  std::unique_ptr<Mod> mod;
};

// Runs one module in a mode against faked providers 20, 138 and 88. A test calls start() with a
// callback that makes the module, then get() to read the record and set() to write it; results are
// checked on the providers' objects through env.
class Wifi : public bristest::ModeTest<WifiMode> {
 protected:
  // SetUp calls this after construction has finished, so a derived fixture's override is the one
  // that chooses the data.
  virtual const char* net() const { return kNet68; }
  void SetUp() override {
    env.setUp();
    env.startFakes({{20, net()}, {138, k138}, {88, k88}});
  }
  // The maps are bound before the mode exists because the mode and its module receive pointers to
  // them. The callback runs once the mode is in place, and its result passes into mode->mod, which
  // deletes it.
  void start(std::function<Mod*(WifiMode&)> add) {
    begin(env);
    ifaces.bind({20, 0});
    radios138.bind({138, 10});
    profiles.bind({88, 14});
    security.bind({88, 150});
    configs.bind({88, 152});
    provisioning.bind({88, 154});
    mode.reset(new WifiMode(&rig->mgr, &ifaces, &none, &radios138));
    mode->mod.reset(add(*mode));
    addMode(15);
  }
  // Valid only after start() was given bandMod(); the cast is unchecked, so with a WifiMod in
  // place the pointer would be wrong.
  BandConfigMod* band() { return static_cast<BandConfigMod*>(mode->mod.get()); }
  Mod* bandMod(WifiMode& m) {
    return new BandConfigMod(&m, &configs, &security, &provisioning, &ifaces, &profiles);
  }

  ObjMap ifaces, none, radios138, profiles, security, configs, provisioning;
};

TEST_F(Wifi, ReadsPrimaryAndSecondary) {
  WifiMod* w = nullptr;
  start([&](WifiMode& m) { return w = new WifiMod(&m, &m.ports, true); });
  zl::message r = get();
  EXPECT_EQ(w->primary(), 20u) << "the capable radio, though listed second";
  EXPECT_EQ(w->secondary(), 21u);
  EXPECT_EQ(r.get(zl::string_id(604), string()), "home");
  EXPECT_EQ(r.get(zl::string_id(645), string()), "home-5");
  // Radio 21 has no 4097, so the 3 can only come from radio 20.
  EXPECT_EQ(r.get(zl::u32_id(607), 0u), 3u);
  EXPECT_EQ(r.get(zl::string_id(611), string()), "first secret");
  EXPECT_TRUE(r.get(zl::bool_id(622), false));
}

// Dual writes both radios, each its own name; the key and profile go to
// both; a single module writes the first radio only.
TEST_F(Wifi, SetWritesNamesKeyAndProfile) {
  start([&](WifiMode& m) { return new WifiMod(&m, &m.ports, true); });
  get();
  zl::message s;
  s.set(zl::string_id(604), "attic");
  s.set(zl::string_id(645), "attic-5");
  s.set(zl::string_id(611), "second secret");
  s.set(zl::bool_id(622), true);
  s.set(zl::u32_id(607), 4u);
  ASSERT_FALSE(zl::isError(set(s)));
  zl::message a = env.object({20, 0}, 20), b = env.object({20, 0}, 21);
  EXPECT_EQ(a.get(zl::string_id(4100), string()), "attic");
  EXPECT_EQ(b.get(zl::string_id(4100), string()), "attic-5");
  EXPECT_EQ(a.get(zl::string_id(8196), string()), "second secret");
  EXPECT_EQ(b.get(zl::string_id(8196), string()), "second secret");
  // Radio 21 started without 4097, so this also proves that the field is added where it was
  // missing.
  EXPECT_EQ(b.get(zl::u32_id(4097), 0u), 4u);
  EXPECT_FALSE(mode->lastRequest().has(zl::string_id(611))) << "the key is not kept with the request";

  // The environment is stopped by hand because SetUp() starts it again. The fresh start brings
  // back the names home and home-5, which the last check of this test relies on.
  TearDown();
  env.tearDown();
  SetUp();
  start([&](WifiMode& m) { return new WifiMod(&m, &m.ports, false); });
  get();
  s = zl::message();
  s.set(zl::string_id(604), "cellar");
  ASSERT_FALSE(zl::isError(set(s)));
  // First means first in the provider's list, which is radio 21; being capable does not matter
  // here.
  EXPECT_EQ(env.object({20, 0}, 21).get(zl::string_id(4100), string()), "cellar") << "single: the first radio";
  EXPECT_EQ(env.object({20, 0}, 20).get(zl::string_id(4100), string()), "home");
}

// Profile -1 and "no key" (622 false) clear the radios' fields.
TEST_F(Wifi, NoKeyAndNoProfileClearTheFields) {
  start([&](WifiMode& m) { return new WifiMod(&m, &m.ports, true); });
  get();
  zl::message s;
  s.set(zl::bool_id(622), false);
  // All bits set is -1 as an unsigned value and stands for no profile, in the request and in the
  // reply below.
  s.set(zl::u32_id(607), 0xffffffffu);
  ASSERT_FALSE(zl::isError(set(s)));
  for (unsigned id : {20u, 21u}) {
    zl::message o = env.object({20, 0}, id);
    EXPECT_FALSE(o.has(zl::string_id(8196))) << id;
    EXPECT_FALSE(o.has(zl::u32_id(4097))) << id;
  }
  EXPECT_FALSE(ifaces.find(20)->has(zl::string_id(8196))) << "the mirror's copy too";
  zl::message r = get();
  // The default is the opposite of the expected value, so a reply without the field fails too.
  EXPECT_FALSE(r.get(zl::bool_id(622), true));
  EXPECT_EQ(r.get(zl::u32_id(607), 0u), 0xffffffffu);
}

// Keys: empty (no key), 8-63 characters or 64 hex digits; anything else
// is refused before anything is written.
TEST_F(Wifi, KeyRule) {
  struct Case {
    std::string key;
    bool ok;
  };
  // At 64 characters the rule changes: 64 times k fails because k is no hex digit, though 63 of
  // them pass as a passphrase, and one G spoils an otherwise valid hex key. Lengths 7 and 65 lie
  // just outside both forms.
  const Case cases[] = {
      {"", true},
      {"1234567", false},
      {"12345678", true},
      {std::string(63, 'k'), true},
      {std::string(64, 'k'), false},
      {std::string(64, 'a') , true},
      {std::string(63, 'a') + "G", false},
      {std::string(65, 'a'), false},
  };
  for (bool bandConfig : {false, true}) {
    TearDown();
    env.tearDown();
    SetUp();
    if (bandConfig)
      start([&](WifiMode& m) { return bandMod(m); });
    else
      start([&](WifiMode& m) { return new WifiMod(&m, &m.ports, true); });
    get();
    // Writes to the radios (20) and to the band configurations (88) are added up, so one count
    // serves both modules.
    size_t before = rig->writes(20).size() + rig->writes(88).size();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key + (bandConfig ? " (band configurations)" : " (radios)"));
      zl::message s;
      s.set(zl::string_id(611), c.key.c_str());
      s.set(zl::bool_id(622), true);
      zl::message r = rig->ask(15, CMD_SET, s);
      EXPECT_EQ(!zl::isError(r), c.ok);
      if (!c.ok) {
        EXPECT_EQ(zl::getErrno(r), ERR_INVALID);
        rig->settle();
        EXPECT_EQ(rig->writes(20).size() + rig->writes(88).size(), before) << "nothing written";
      }
      rig->settle();
      // An accepted key may have written something, so the baseline is taken anew for the next
      // case.
      before = rig->writes(20).size() + rig->writes(88).size();
    }
  }
}

class BandConfig : public Wifi {
 protected:
  const char* net() const override { return kNet35; }
};

// Without configurations the record comes from the radios and the first
// radio's security profile.
TEST_F(BandConfig, ReadsTheRadiosWithoutConfigurations) {
  start([&](WifiMode& m) { return bandMod(m); });
  zl::message r = get();
  EXPECT_EQ(r.get(zl::string_id(604), string()), "north");
  EXPECT_EQ(r.get(zl::u32_id(601), 0u), 3u);
  EXPECT_EQ(r.get(zl::string_id(645), string()), "south");
  EXPECT_EQ(r.get(zl::u32_id(641), 0u), 9u);
  // Field 2221 is 7 on radio 5 and 2 on radio 6; the group-2 radio wins, so 607 reads 2.
  EXPECT_EQ(r.get(zl::u32_id(607), 0u), 2u) << "the group-2 value when nonzero";
  EXPECT_EQ(r.get(zl::string_id(611), string()), "radio key 1");
  EXPECT_FALSE(r.has(zl::bool_id(622)));
}

// A set creates the security object, the three configurations with their
// defaults and the three provisioning entries once; later sets update.
TEST_F(BandConfig, CreatesOnceThenUpdates) {
  start([&](WifiMode& m) { return bandMod(m); });
  get();
  zl::message s;
  s.set(zl::string_id(604), "home");
  s.set(zl::u32_id(601), 2u);
  s.set(zl::string_id(645), "home-5");
  s.set(zl::u32_id(641), 11u);
  s.set(zl::u32_id(607), 5u);
  s.set(zl::string_id(611), "band secret");
  s.set(zl::bool_id(622), true);
  ASSERT_FALSE(zl::isError(set(s)));

  std::vector<zl::message> sec = env.all({88, 150});
  ASSERT_EQ(sec.size(), 1u);
  EXPECT_EQ(sec[0].get(STD_NAME, string()), "security");
  EXPECT_EQ(sec[0].get(zl::string_id(0x2004), string()), "band secret");
  EXPECT_EQ(sec[0].get(zl::u32_id(0x2001), 0u), 3u);
  uint32_t secId = sec[0].get(STD_ID, 0u);

  std::vector<zl::message> cfg = env.all({88, 152});
  ASSERT_EQ(cfg.size(), 3u);
  struct Want {
    const char* name;
    const char* ssid;
    uint32_t band, f6003;
  };
  // One 5 GHz band value feeds two configurations. The request's 11 is kept for the ac one and
  // becomes 4 for the an one, while both take the name home-5; the 2 GHz one takes 2 and home.
  const Want want[] = {{"cfg-2ghz", "home", 2, 7}, {"cfg-5ghz-ac", "home-5", 11, 8}, {"cfg-5ghz-an", "home-5", 4, 7}};
  std::map<std::string, uint32_t> idOf;
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    const zl::message* c = nullptr;
    for (const zl::message& o : cfg)
      if (o.get(STD_NAME, string()) == w.name) c = &o;
    ASSERT_TRUE(c);
    idOf[w.name] = c->get(STD_ID, 0u);
    EXPECT_EQ(c->get(zl::string_id(0x1004), string()), w.ssid);
    EXPECT_EQ(c->get(zl::u32_id(0x6002), 0u), w.band) << "class C maps band 11 to 4";
    EXPECT_EQ(c->get(zl::u32_id(0x6003), 0u), w.f6003);
    EXPECT_EQ(c->get(zl::u32_id(0x6001), 0u), 20000u);
    EXPECT_TRUE(c->get(zl::bool_id(0x8004), false));
    EXPECT_TRUE(c->get(zl::bool_id(0x8005), false));
    EXPECT_EQ(c->get(zl::u32_id(0x1001), 0u), secId);
    EXPECT_EQ(c->get(zl::u32_id(0x1012), 0u), 5u);
  }
  std::vector<zl::message> prov = env.all({88, 154});
  ASSERT_EQ(prov.size(), 3u);
  std::map<std::string, std::pair<uint32_t, uint32_t>> entry;  // name -> config, code
  for (const zl::message& p : prov) {
    vector<uint32_t> codes = p.get(zl::u32_array_id(20494), vector<uint32_t>());
    ASSERT_EQ(codes.size(), 1u);
    entry[p.get(zl::string_id(20493), string()).c_str()] = {p.get(zl::u32_id(20491), 0u), codes[0]};
    EXPECT_EQ(p.get(zl::u32_id(20490), 0u), 3u);
    EXPECT_EQ(p.get(zl::u32_id(20495), 0u), 3u);
  }
  // Each entry must point to the configuration of its own band by id; the second number is the one
  // code it carries.
  EXPECT_EQ(entry["2ghz"], std::make_pair(idOf["cfg-2ghz"], 20u));
  EXPECT_EQ(entry["5ghz-ac"], std::make_pair(idOf["cfg-5ghz-ac"], 5u));
  EXPECT_EQ(entry["5ghz-an"], std::make_pair(idOf["cfg-5ghz-an"], 3u));

  // The same values again: nothing is written.
  size_t before = rig->writes(88).size();
  zl::message r = get();
  EXPECT_EQ(r.get(zl::string_id(611), string()), "band secret");
  EXPECT_FALSE(band()->disagree());
  ASSERT_FALSE(zl::isError(set(s)));
  EXPECT_EQ(rig->writes(88).size(), before) << joined(rig->writes(88));

  // A new name: updates only, no adds.
  s = zl::message();
  // Only the 5 GHz name is in the request. Fields left out keep their values, so cfg-5ghz-an
  // becomes garden while cfg-2ghz stays home.
  s.set(zl::string_id(645), "garden");
  ASSERT_FALSE(zl::isError(set(s)));
  std::vector<std::string> log = rig->writes(88);
  for (size_t i = before; i < log.size(); ++i) EXPECT_EQ(log[i].find("addobj"), std::string::npos) << log[i];
  EXPECT_EQ(env.all({88, 152}).size(), 3u);
  EXPECT_EQ(env.all({88, 154}).size(), 3u);
  EXPECT_EQ(env.object({88, 152}, idOf["cfg-5ghz-an"]).get(zl::string_id(0x1004), string()), "garden");
  EXPECT_EQ(env.object({88, 152}, idOf["cfg-2ghz"]).get(zl::string_id(0x1004), string()), "home");

  // An empty key removes the security object and clears the references.
  s = zl::message();
  s.set(zl::bool_id(622), false);
  ASSERT_FALSE(zl::isError(set(s)));
  EXPECT_TRUE(env.all({88, 150}).empty());
  for (const zl::message& c : env.all({88, 152}))
    EXPECT_FALSE(c.has(zl::u32_id(0x1001))) << c.get(STD_NAME, string()).c_str();
  EXPECT_EQ(band()->securityId(), 0xffffffffu);
}

// Configurations that name different security objects disagree: the next
// set rewrites them all even with the same values.
TEST_F(BandConfig, RewritesDisagreeingConfigurations) {
  // The rows give no ids; the configurations below count on them being numbered 1 and 2 in this
  // order.
  ASSERT_TRUE(env.addObjects(88, 150, R"([{"str:0x2004": "shared key 1"}, {"str:0x2004": "other key 22"}])"));
  // Bands 1, 8 and 3 fall into classes A, B and C, so the three places are taken even though the
  // names a, b and c are not the module's own. That is why the later set adds no configuration.
  // Only b points to security object 2.
  ASSERT_TRUE(env.addObjects(88, 152, R"([
      {"str:STD_NAME": "a", "u32:0x6002": 1, "str:0x1004": "n1", "u32:0x1001": 1, "u32:0x1012": 0},
      {"str:STD_NAME": "b", "u32:0x6002": 8, "str:0x1004": "n2", "u32:0x1001": 2, "u32:0x1012": 0},
      {"str:STD_NAME": "c", "u32:0x6002": 3, "str:0x1004": "n2", "u32:0x1001": 1, "u32:0x1012": 0}])"));
  start([&](WifiMode& m) { return bandMod(m); });
  zl::message r = get();
  EXPECT_TRUE(band()->disagree());
  EXPECT_EQ(r.get(zl::string_id(611), string()), "shared key 1");
  EXPECT_EQ(r.get(zl::u32_id(641), 0u), 8u);
  // Nothing is changed by the request, so the disagreement alone must cause the rewrite.
  ASSERT_FALSE(zl::isError(set(zl::message())));
  for (const zl::message& c : env.all({88, 152})) EXPECT_EQ(c.get(zl::u32_id(0x1001), 0u), 1u);
  EXPECT_FALSE(band()->disagree());
  EXPECT_EQ(env.all({88, 152}).size(), 3u) << "no configuration added";
  EXPECT_EQ(env.all({88, 154}).size(), 3u) << "the missing provisioning entries";
}

// The "wifi" access-point radios: usable with one capable and one other
// radio (dual) or exactly one of them (single), counting enabled radios
// with 16386 = 0; a set enables every radio, sets 16386 = 0 and clears
// 0x6002, 0x6003 and 0x6000.
TEST_F(Wifi, ApRadiosUsabilityAndSet) {
  struct Case {
    const char* what;
    std::function<void(zl::message&)> radio20;
    bool dual, usable;
  };
  // Single mode wants exactly one free radio, so it fails with two and works once 16386 = 3 takes
  // radio 20 out of the count. Dual needs the capable radio, so disabling radio 20 leaves it with
  // only the other one.
  const Case cases[] = {
      {"both: dual", [](zl::message&) {}, true, true},
      {"both: single sees two", [](zl::message&) {}, false, false},
      {"capable radio busy (16386 = 3): single", [](zl::message& f) { f.set(zl::u32_id(16386), 3u); }, false, true},
      {"capable radio disabled: dual misses it", [](zl::message& f) { f.set(STD_DISABLED, true); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    env.tearDown();
    SetUp();
    zl::message f;
    c.radio20(f);
    f.set(STD_ID, 20u);
    // These fields are planted so that the clearing after the loop has something to remove on
    // radio 20.
    f.set(zl::u32_id(0x6002), 5u);
    f.set(zl::message_array_id(0x6000), vector<zl::message>{zl::message()});
    ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, f)));
    Mod* mod = nullptr;
    start([&](WifiMode& m) { return mod = new WifiApRadiosMod(&m, &m.ports, nullptr, c.dual); });
    get();
    EXPECT_EQ(mod->isUsable(), c.usable);
  }
  // The set, from the last case's disabled radio.
  ASSERT_FALSE(zl::isError(set(zl::message())));
  for (unsigned id : {20u, 21u}) {
    zl::message o = env.object({20, 0}, id);
    // The defaults true and 9 are wrong values, so a missing field fails as well.
    EXPECT_FALSE(o.get(STD_DISABLED, true)) << id;
    EXPECT_EQ(o.get(zl::u32_id(16386), 9u), 0u) << id;
    EXPECT_FALSE(o.has(zl::u32_id(0x6002))) << id;
    EXPECT_FALSE(o.has(zl::message_array_id(0x6000))) << id;
  }
  // The last case left the dual module unusable; enabling radio 20 gives it both radios again.
  EXPECT_TRUE(mode->usable());
  EXPECT_EQ(mode->lastRequest().get(zl::u32_id(1), 0u), 1u) << "routed";
}

// The three lists together cover bands 0 to 12 once each. The classes match the three
// configurations: A takes the 2 GHz one, B the ac one and C the an one, as bands 2, 11 and 4 show
// in CreatesOnceThenUpdates.
TEST(BandClass, Classes) {
  for (uint32_t b : {0u, 1u, 2u, 6u, 7u, 10u}) EXPECT_EQ(bandClass(b), BandConfigMod::A) << b;
  for (uint32_t b : {8u, 9u, 11u}) EXPECT_EQ(bandClass(b), BandConfigMod::B) << b;
  for (uint32_t b : {3u, 4u, 5u, 12u}) EXPECT_EQ(bandClass(b), BandConfigMod::C) << b;
}

}  // namespace
