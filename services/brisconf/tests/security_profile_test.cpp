// The security-profile modules of the access-point modes against stand-ins
// for the network service ([20,0] radios and their type-61 twins) and the
// wireless service ([88,14] profiles, [88,24] settings): what they read,
// what a set writes, what is refused before any write, and that no key
// reaches standard output or the store.
#include <string.h>

#include <functional>

#include "services/brisconf/mods/wireless/security_guest_mod.h"
#include "services/brisconf/mods/wireless/security_profile_mod.h"
#include "services/brisconf/tests/security_rig.h"

namespace {

using bristest::Env;
using bristest::readText;
using namespace brisconf;

// Radio 6 (group 2) comes first in the radio list, radio 5 (group 1) second;
// both use profile 1. Interface 40 is radio 6's type-61 twin, 7 and 8 are
// guest interfaces without a profile.
std::string net(const char* radio6Profile = "\"u32:2225\": 1,") {
  // Radio 6 and interface 40 carry the same address in raw field 1001, the value they share in
  // this table. The twin's key sits in a nested message (field 8196 inside 28680) and differs from
  // the keys wireless() puts in the profiles, so a test can tell which of the two a record shows.
  std::string s = R"({"tables": [{"handler": 0, "objects": [
    {"id": 1, "u32:0x10001": 1, "raw:1001": "020000000001"},
    {"id": 5, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1, "raw:1001": "020000000005", "u32:2002": 1,
     "u32:2225": 1, "str:2003": "home"},
    {"id": 6, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 0, "raw:1001": "020000000006", "u32:2002": 1,
     PROFILE "str:2003": "home-5"},
    {"id": 7, "u32:0x10001": 35, "u32:2051": 6, "raw:1001": "020000000007", "str:2003": "guests"},
    {"id": 8, "u32:0x10001": 35, "u32:2051": 5, "raw:1001": "020000000008", "str:2003": "guests"},
    {"id": 40, "u32:0x10001": 61, "raw:1001": "020000000006", "msg:28680": {"str:8196": "twin-secret-77"}}]}]})";
  // PROFILE is a bare word inside the JSON and has to be replaced before the text can be parsed.
  // The 8 characters include its trailing space. The argument is pasted as JSON members with their
  // closing comma, and an empty argument leaves radio 6 without field 2225 while radio 5 still
  // uses profile 1.
  s.replace(s.find("PROFILE "), 8, radio6Profile);
  return s;
}

// Profile 1 keyed (auth 2, ciphers 24 and 16), profile 2 the guests' one.
std::string wireless(bool twins = false, const char* profile1Mode = "3", const char* key = "old-secret-1") {
  std::string s = R"({"tables": [
    {"handler": 14, "objects": [
      {"id": 1, "str:2": "profile", "u32:3": MODE, "u32:20": 2, "u32:5": 24, "u32:6": 16,
       "str:4": "old-secret-1", "str:21": "old-secret-1"},
      {"id": 2, "str:2": "guest", "u32:3": 3, "u32:20": 3, "u32:5": 8, "u32:6": 8,
       "str:4": "guest-secret", "str:21": "guest-secret"}]},
    {"handler": 24, "record": {"bool:3": TWINS}}]})";
  // The mode is pasted in as a JSON number, so "3" gives a keyed profile 1 and "0" an open one
  // that still holds its auth bits, ciphers and key.
  s.replace(s.find("MODE"), 4, profile1Mode);
  s.replace(s.find("TWINS"), 5, twins ? "true" : "false");
  // Replaces the key in both fields that hold it, 4 and 21; 12 is the length of "old-secret-1".
  // Stepping on by the length of the new key keeps the loop from matching its own output, which
  // with the default key would go on forever. An empty key does not move the position, but each
  // pass removes one match, so the loop still ends.
  for (size_t at = 0; (at = s.find("old-secret-1", at)) != std::string::npos; at += strlen(key))
    s.replace(at, 12, key);
  return s;
}

// A guest module stand-in: its ports are the guest interfaces.
struct GuestPorts : Mod {
  explicit GuestPorts(SetupMode* owner) : Mod(owner) {}
  // Sends nothing, and read() below adds no field, so guest writes and guest fields seen by a test
  // come from the other modules.
  bool apply(const RequestIdentity&, const zl::message&, const zl::message&) override { return false; }
  void read(zl::message&) override {}
  const vector<uint32_t>& ports() const { return ids; }
  // ports() returns a reference to this vector, so a test that assigns new ids changes what the
  // next call of ports() yields.
  vector<uint32_t> ids;
};

// A mode reduced to its ports and one security variant, so that one rig and one set of fixtures
// serve the full, key-only and switched layouts.
template <class Security>
struct SecurityMode : SetupMode {
  SecurityMode(ModeHost* host, Mirrors& m)
      : SetupMode(host),
        ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
        security(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88),
                 &m.table(Mirrors::PROFILES)) {}
  // Members are built in the order they are declared. The security module receives the address of
  // ports, so ports stays first; it is then also destroyed last.
  PortsMod ports;
  Security security;
};

// Here the security module takes its interfaces from the guest module instead of from ports, and
// is given the interface table as well. The declaration order matters as in SecurityMode: guest
// comes before the module that points to it.
struct GuestMode : SetupMode {
  GuestMode(ModeHost* host, Mirrors& m)
      : SetupMode(host),
        ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
        guest(this),
        security(this, &guest, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61),
                 &m.single(Mirrors::SETTINGS88), &m.table(Mirrors::PROFILES)) {
    // The two guest interfaces of net(): field 2051 is 6 in interface 7 and 5 in interface 8, the
    // ids of the two radios.
    guest.ids = vector<uint32_t>{7, 8};
  }
  PortsMod ports;
  GuestPorts guest;
  GuestSecurityMod security;
};

using FullMode = SecurityMode<SecurityProfileMod>;
using KeyOnlyMode = SecurityMode<KeyOnlySecurityMod>;
using SwitchedMode = SecurityMode<SwitchedSecurityMod>;

// Builds a request within an expression, so that a case table can hold it in its initializer.
zl::message fields(std::function<void(zl::message&)> fill) {
  zl::message m;
  fill(m);
  return m;
}

// In the writes expected below, 609 ends up in profile field 20, 610 in both 5 and 6, and the key
// in both 4 and 21. The write log prints ids in hex: 20 is 0x14, 21 is 0x15, and the radio's
// profile field 2225 is 0x8b1.
const zl::u32_id AUTH(609), CIPHERS(610);
const zl::string_id KEY(611), GUEST_KEY(634);
// A missing switch is not the same as false. False opens the profile in both layouts, whereas a
// missing 622 changes nothing and a missing 632 removes the guest profile.
const zl::bool_id SWITCHED(622), GUEST_KEYED(632);

class Security : public ::testing::Test {
 protected:
  void SetUp() override { env.setUp(); }
  Env env;
};

TEST_F(Security, ReadsTheFirstRadiosProfile) {
  struct Case {
    const char* what;
    bool twins;
    const char* mode;
    uint32_t auth, ciphers;
    const char* key;
  };
  // Profile 1 holds ciphers 24 and 16, and 24 AND 16 is 16, so 610 reads 16. With field 3 at 0 the
  // record shows auth 0, ciphers 8 and an empty key, although the profile still holds auth 2 and
  // its old key.
  const Case cases[] = {
      {"keyed profile: ciphers are 6 AND 5", false, "3", 2, 16, "old-secret-1"},
      {"open profile", false, "0", 0, 8, ""},
      {"the twin's key replaces the profile's", true, "3", 2, 16, "twin-secret-77"},
      {"a twin's key also on an open profile", true, "0", 0, 8, "twin-secret-77"},
  };
  for (const Case& c : cases) {
    Env e;
    e.setUp();
    bristest::WirelessRig<FullMode> w;
    w.start(e, net(), wireless(c.twins, c.mode));
    zl::message r = w.ask(CMD_GET);
    // The defaults 99 and "none" are not expected in any case, so a field missing from the record
    // fails the check instead of passing as zero or empty.
    EXPECT_EQ(r.get(AUTH, 99u), c.auth) << c.what;
    EXPECT_EQ(r.get(CIPHERS, 99u), c.ciphers) << c.what;
    EXPECT_EQ(r.get(KEY, string("none")), c.key) << c.what;
    // The twin replaces the key only; the profile in use is still 1.
    EXPECT_EQ(w.mode->security.profileId(), 1u) << c.what;
  }
}

// One set per case against fresh stand-ins: the exact writes.
TEST_F(Security, SetsWriteTheProfileAndLinkTheRadios) {
  // start is a function because one case needs a different interface table. writes is the complete
  // expected log, so an additional write fails the case as much as a missing one.
  struct Case {
    const char* what;
    std::function<void(bristest::WirelessRig<FullMode>&, Env&)> start;
    zl::message request;
    std::string writes;
  };
  auto plain = [](bristest::WirelessRig<FullMode>& w, Env& e) { w.start(e, net(), wireless()); };
  const Case cases[] = {
      {"unchanged", plain, fields([](zl::message& m) {
         // These are the values the record shows, not quite those the owner holds: field 5 is 24
         // there, while 610 reads 16. Sending them back must still count as no change. In the next
         // case a new key does rewrite the profile, and fields 5 and 6 then both become 16.
         m.set(AUTH, 2u);
         m.set(CIPHERS, 16u);
         m.set(KEY, "old-secret-1");
       }),
       ""},
      {"new key: the profile only", plain, fields([](zl::message& m) { m.set(KEY, "new-secret-22"); }),
       "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":3,\"str:0x4\":\"new-secret-22\","
       "\"u32:0x5\":16,\"u32:0x6\":16,\"u32:0x14\":2,\"str:0x15\":\"new-secret-22\",\"u32:STD_ID\":1}}\n"},
      {"security off: mode 0, the key stays", plain, fields([](zl::message& m) { m.set(AUTH, 0u); }),
       "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":0,\"u32:0x14\":0,"
       "\"u32:STD_ID\":1}}\n"},
      {"auth bits without a key part: no key written", plain,
       fields([](zl::message& m) { m.set(AUTH, 4u); }),
       "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":3,\"u32:0x14\":4,"
       "\"u32:STD_ID\":1}}\n"},
      {"no profile yet: added, then every radio linked",
       [](bristest::WirelessRig<FullMode>& w, Env& e) { w.start(e, net(""), wireless()); },
       fields([](zl::message& m) {
         // Radio 6 is first in the radio list and has no profile here, so a new one is added even
         // though radio 5 uses profile 1. Ids 1 and 2 are taken, so it becomes 3, and both radios
         // are set to 3. The radio writes carry that id yet stand before the addobj, so the list
         // does not give the order in time between the two services.
         m.set(AUTH, 3u);
         m.set(CIPHERS, 24u);
         m.set(KEY, "fresh-secret-3");
       }),
       // The radios take the profile's fields along with field 2225.
       "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":5,\"request\":{\"str:0x2\":\"profile\",\"u32:0x3\":3,"
       "\"str:0x4\":\"fresh-secret-3\",\"u32:0x5\":24,\"u32:0x6\":24,\"u32:0x14\":3,"
       "\"str:0x15\":\"fresh-secret-3\",\"u32:0x8b1\":3,\"u32:STD_ID\":5}}\n"
       "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":6,\"request\":{\"str:0x2\":\"profile\",\"u32:0x3\":3,"
       "\"str:0x4\":\"fresh-secret-3\",\"u32:0x5\":24,\"u32:0x6\":24,\"u32:0x14\":3,"
       "\"str:0x15\":\"fresh-secret-3\",\"u32:0x8b1\":3,\"u32:STD_ID\":6}}\n"
       "{\"path\":[88,14],\"cmd\":\"addobj\",\"id\":3,\"request\":{\"str:0x2\":\"profile\",\"u32:0x3\":3,"
       "\"str:0x4\":\"fresh-secret-3\",\"u32:0x5\":24,\"u32:0x6\":24,\"u32:0x14\":3,"
       "\"str:0x15\":\"fresh-secret-3\"}}\n"},
  };
  for (const Case& c : cases) {
    Env e;
    e.setUp();
    bristest::WirelessRig<FullMode> w;
    c.start(w, e);
    w.ask(CMD_GET);
    zl::message r = w.ask(CMD_SET, c.request);
    EXPECT_FALSE(zl::isError(r)) << c.what << ": " << zl::getError(r).c_str();
    // A set can be answered before its change has reached the owner, so the write log is read only
    // after the rig has settled.
    w.rig->settle();
    EXPECT_EQ(w.writes(), c.writes) << c.what;
  }
}

// The variants' record layouts, each against fresh stand-ins.
template <class Mode>
std::string setWrites(const zl::message& request, zl::message* record = nullptr, const std::string& n = net()) {
  Env e;
  e.setUp();
  bristest::WirelessRig<Mode> w;
  w.start(e, n, wireless());
  w.ask(CMD_GET);
  zl::message r = w.ask(CMD_SET, request);
  EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  w.rig->settle();
  // Read after settling, so the caller gets the record as it stands once the change has gone
  // through.
  if (record) *record = w.ask(CMD_GET);
  return w.writes();
}

// The write that opens profile 1: mode and auth bits go to 0, and fields 4 and 21 are not sent, so
// the owner keeps the old key. The full, key-only and switched layouts are each expected to
// produce exactly this text.
const char* kOff = "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":0,\"u32:0x14\":0,"
                   "\"u32:STD_ID\":1}}\n";

TEST_F(Security, VariantsKeepTheirOwnFields) {
  // Overwritten by each call that passes it. The key-only and switched requests carry no auth or
  // cipher fields, and their keyed writes put 3 and 8 in place of the profile's 2, 24 and 16.
  zl::message rec;
  // Key only: keyed with cipher bits 8; an empty key opens the network.
  EXPECT_EQ(setWrites<KeyOnlyMode>(fields([](zl::message& m) { m.set(KEY, "key-only-secret"); }), &rec),
            "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":3,\"str:0x4\":\"key-only-secret\","
            "\"u32:0x5\":8,\"u32:0x6\":8,\"u32:0x14\":3,\"str:0x15\":\"key-only-secret\",\"u32:STD_ID\":1}}\n");
  EXPECT_EQ(rec.get(KEY, string()), "key-only-secret");
  EXPECT_FALSE(rec.has(AUTH)) << "the key-only layout shows no auth bits";
  EXPECT_EQ(setWrites<KeyOnlyMode>(fields([](zl::message& m) { m.set(KEY, ""); }), &rec), kOff);
  // The default "x" tells an empty key from a missing field. The owner still holds a key at this
  // point, but an open profile shows none.
  EXPECT_EQ(rec.get(KEY, string("x")), "");

  // Switched: 622 is the switch, 611 the key.
  EXPECT_EQ(setWrites<SwitchedMode>(fields([](zl::message& m) { m.set(SWITCHED, false); }), &rec), kOff);
  EXPECT_FALSE(rec.get(SWITCHED, true));
  // A key of 64 hex digits is accepted as well as a passphrase. Its upper-case tail shows that the
  // key is passed on unchanged.
  EXPECT_EQ(setWrites<SwitchedMode>(fields([](zl::message& m) {
              m.set(SWITCHED, true);
              m.set(KEY, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF");
            }),
            &rec),
            "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":3,\"str:0x4\":"
            "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF\",\"u32:0x5\":8,\"u32:0x6\":8,"
            "\"u32:0x14\":3,\"str:0x15\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF\","
            "\"u32:STD_ID\":1}}\n");
  EXPECT_TRUE(rec.get(SWITCHED, false));
  // Without 622 the switched layout carries no security: nothing changes.
  EXPECT_EQ(setWrites<SwitchedMode>(fields([](zl::message& m) { m.set(AUTH, 0u); })), "");
}

// The guest profile: the guest interfaces (7 and 8) get a profile of their
// own; a record without 632 removes it.
TEST_F(Security, GuestProfileIsAddedAndRemoved) {
  Env e;
  e.setUp();
  bristest::WirelessRig<GuestMode> w;
  w.start(e, net(), wireless());
  zl::message r = w.ask(CMD_GET);
  // Interfaces 7 and 8 have no field 2225, so there is no guest profile and the switch reads
  // false. The default true makes the check fail if the field is missing.
  EXPECT_FALSE(r.get(GUEST_KEYED, true));
  EXPECT_EQ(w.mode->security.profileId(), uint32_t(SecurityProfileMod::NONE));
  zl::message s;
  s.set(GUEST_KEYED, true);
  s.set(GUEST_KEY, "guest-secret-9");
  ASSERT_FALSE(zl::isError(w.ask(CMD_SET, s)));
  w.rig->settle();
  EXPECT_EQ(w.writes(),
            "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":7,\"request\":{\"str:0x2\":\"profile\",\"u32:0x3\":3,"
            "\"str:0x4\":\"guest-secret-9\",\"u32:0x5\":8,\"u32:0x6\":8,\"u32:0x14\":3,"
            "\"str:0x15\":\"guest-secret-9\",\"u32:0x8b1\":3,\"u32:STD_ID\":7}}\n"
            "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":8,\"request\":{\"str:0x2\":\"profile\",\"u32:0x3\":3,"
            "\"str:0x4\":\"guest-secret-9\",\"u32:0x5\":8,\"u32:0x6\":8,\"u32:0x14\":3,"
            "\"str:0x15\":\"guest-secret-9\",\"u32:0x8b1\":3,\"u32:STD_ID\":8}}\n"
            "{\"path\":[88,14],\"cmd\":\"addobj\",\"id\":3,\"request\":{\"str:0x2\":\"profile\",\"u32:0x3\":3,"
            "\"str:0x4\":\"guest-secret-9\",\"u32:0x5\":8,\"u32:0x6\":8,\"u32:0x14\":3,"
            "\"str:0x15\":\"guest-secret-9\"}}\n");
  // The add and the links have been written by now, but the mode follows its mirrors, so the test
  // runs the loop until the module reports the new profile.
  ASSERT_TRUE(w.rig->pump([&] { return w.mode->security.profileId() == 3; })) << "the notice links profile 3";
  EXPECT_TRUE(w.ask(CMD_GET).get(GUEST_KEYED, false));

  // The guest network goes: its interfaces are gone and so is the profile.
  std::string before = w.writes();
  // The list keeps its two entries but neither names an interface, so no guest port leads to
  // profile 3 any more. The set below must remove it all the same.
  w.mode->guest.ids = vector<uint32_t>{uint32_t(SecurityProfileMod::NONE), uint32_t(SecurityProfileMod::NONE)};
  ASSERT_FALSE(zl::isError(w.ask(CMD_SET, zl::message())));
  w.rig->settle();
  // The log still holds the writes of the first set. Cutting off that part leaves what the second
  // set wrote, which must be the removal and nothing else.
  EXPECT_EQ(w.writes().substr(before.size()), "{\"path\":[88,14],\"cmd\":\"removeobj\",\"id\":3,\"request\":{\"u32:STD_ID\":3}}\n");
}

TEST_F(Security, GuestSwitchOffOpensTheGuestProfile) {
  // The guests already use profile 2, keyed.
  std::string n = net();
  // A replace of length 0 is an insertion, and find() stops at the first match, which is interface
  // 7. Interface 8 stays without a profile, yet profile 2 counts as the guests' profile.
  n.replace(n.find("\"str:2003\": \"guests\""), 0, "\"u32:2225\": 2, ");
  Env e;
  e.setUp();
  bristest::WirelessRig<GuestMode> w;
  w.start(e, n, wireless());
  zl::message r = w.ask(CMD_GET);
  EXPECT_TRUE(r.get(GUEST_KEYED, false));
  EXPECT_EQ(r.get(GUEST_KEY, string()), "guest-secret");
  zl::message s;
  s.set(GUEST_KEYED, false);
  ASSERT_FALSE(zl::isError(w.ask(CMD_SET, s)));
  w.rig->settle();
  // Switching off with an explicit false keeps the profile and only opens it, in contrast to the
  // removeobj expected when the switch is missing.
  EXPECT_EQ(w.writes(), "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":2,\"request\":{\"u32:0x3\":0,\"u32:0x14\":0,"
                        "\"u32:STD_ID\":2}}\n");
}

// A record that carries no guest switch at all (632) removes the guest
// profile the guests use.
TEST_F(Security, GuestRecordWithoutTheSwitchRemovesTheProfile) {
  std::string n = net();
  n.replace(n.find("\"str:2003\": \"guests\""), 0, "\"u32:2225\": 2, ");
  bristest::WirelessRig<GuestMode> w;
  w.start(env, n, wireless());
  w.ask(CMD_GET);
  ASSERT_EQ(w.mode->security.profileId(), 2u);
  // Once the guests use a keyed profile, the mode's record carries 632. The test therefore takes
  // both guest fields out by hand and calls apply() directly instead of sending a set.
  zl::message rec = w.mode->record();
  rec.remove(GUEST_KEYED);
  rec.remove(GUEST_KEY);
  EXPECT_TRUE(w.mode->security.apply(RequestIdentity(), rec, rec));
  w.rig->settle();
  EXPECT_EQ(w.writes(), "{\"path\":[88,14],\"cmd\":\"removeobj\",\"id\":2,\"request\":{\"u32:STD_ID\":2}}\n");
}

// Refused before anything is written: keys that are neither a passphrase
// nor a hex key, keyed security without a key.
TEST_F(Security, BadKeysWriteNothing) {
  struct Case {
    const char* what;
    zl::message request;
  };
  // Passphrases have 8 to 63 characters, and 64 characters pass only as hex digits. The cases lie
  // just outside: 7 characters, 64 ending in g, and 65 that are all hex. The key with the line
  // break has 13 characters, so its length is not the reason for the refusal.
  const Case cases[] = {
      {"7 characters", fields([](zl::message& m) { m.set(KEY, "1234567"); })},
      {"64 characters, not all hex", fields([](zl::message& m) {
         m.set(KEY, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg");
       })},
      {"65 characters", fields([](zl::message& m) {
         m.set(KEY, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0");
       })},
      {"a control character", fields([](zl::message& m) { m.set(KEY, "secret\nsecret"); })},
      {"keyed with an empty key", fields([](zl::message& m) {
         // The profile already has a key, but the request sets it to empty explicitly, so the old
         // one must not be used in its place.
         m.set(AUTH, 2u);
         m.set(KEY, "");
       })},
  };
  Env e;
  e.setUp();
  bristest::WirelessRig<FullMode> w;
  w.start(e, net(), wireless());
  w.ask(CMD_GET);
  // The cases share one rig, so a refused request must leave nothing behind that shows up in a
  // later case or in the log read at the end.
  for (const Case& c : cases) {
    zl::message r = w.ask(CMD_SET, c.request);
    EXPECT_EQ(zl::getErrno(r), ERR_INVALID) << c.what;
  }
  // The longest passphrase and an 8-character one pass.
  std::string longest(63, 'p');
  zl::message ok;
  ok.set(KEY, longest.c_str());
  EXPECT_FALSE(zl::isError(w.ask(CMD_SET, ok)));
  ok.set(KEY, "12345678");
  EXPECT_FALSE(zl::isError(w.ask(CMD_SET, ok)));
  w.rig->settle();
  std::string got = w.writes();
  EXPECT_NE(got.find("\"str:0x4\":\"12345678\""), std::string::npos) << got;
  // The closing quote matters: the accepted key 12345678 also contains 1234567, but there an 8
  // follows instead of the quote.
  EXPECT_EQ(got.find("1234567\""), std::string::npos) << "a refused key was written: " << got;
  // The log is JSON, where a line break in a string appears as a backslash and an n; that is what
  // the doubled backslash searches for.
  EXPECT_EQ(got.find("secret\\n"), std::string::npos) << got;

  // The switched and guest layouts refuse the same.
  Env e2;
  e2.setUp();
  bristest::WirelessRig<SwitchedMode> sw;
  sw.start(e2, net(), wireless());
  zl::message s;
  s.set(SWITCHED, true);
  s.set(KEY, "short");
  EXPECT_EQ(zl::getErrno(sw.ask(CMD_SET, s)), ERR_INVALID);
  // With the switch on, an empty key is an error. In the key-only layout, which has no switch, the
  // same empty key opens the network.
  s.set(KEY, "");
  EXPECT_EQ(zl::getErrno(sw.ask(CMD_SET, s)), ERR_INVALID);
  sw.rig->settle();
  EXPECT_EQ(sw.writes(), "");
}

// A keyed profile that the owner holds without a key does not block sets
// of other fields; a request that keeps it keyed without a key is refused.
TEST_F(Security, OwnersKeylessProfileOnlyRefusesSecurityRequests) {
  bristest::WirelessRig<FullMode> w;
  // Profile 1 is keyed (field 3 is 3), but both of its key fields are empty.
  w.start(env, net(), wireless(false, "3", ""));
  zl::message r = w.ask(CMD_GET);
  EXPECT_EQ(r.get(AUTH, 0u), 2u);
  EXPECT_EQ(r.get(KEY, string("x")), "");
  zl::message other;
  // Field 1234 is not one of the security fields, so the missing key must not stand in the way of
  // this set.
  other.set(zl::u32_id(1234), 5u);
  EXPECT_FALSE(zl::isError(w.ask(CMD_SET, other)));
  zl::message keyed;
  // Auth 2 is the value the record already shows, yet the request is refused: naming a security
  // field is enough to have the key checked.
  keyed.set(AUTH, 2u);
  EXPECT_EQ(zl::getErrno(w.ask(CMD_SET, keyed)), ERR_INVALID);
  zl::message open;
  open.set(AUTH, 0u);
  EXPECT_FALSE(zl::isError(w.ask(CMD_SET, open)));
  w.rig->settle();
  // Of the three sets only the last one, which opens the profile and so needs no key, leads to a
  // write.
  EXPECT_EQ(w.writes(), kOff);
}

// The wireless service refusing the profile: a queued change comes back as
// it was, with a note; a refused new profile fails the set and leaves the
// radios alone. No key reaches standard output or the store either way.
// (Standard output is captured while the modes run; checks come after.)
TEST_F(Security, RefusedProfileWritesAreRolledBack) {
  // These outlive the capture block: the store files under their roots are read at the end, and
  // the replies are kept here to be checked once standard output is back.
  Env e, e2, e3;
  e.setUp();
  zl::message queued, added, linked;
  std::string addWrites, printed;
  {
    // The capture file lies under e.root, so e has to be set up first. The capture covers all
    // three scenarios, and its text is taken after their rigs are gone, so output from their
    // shutdown is included.
    bristest::StdoutCapture out(e.root + "/stdout.txt");
    {
      bristest::WirelessRig<FullMode> w;
      w.start(e, net(), wireless());
      zl::message rule;
      rule.set(zl::string_id(1), R"({"name": "no", "path": [88, 14], "cmd": "setobj", "refuse": "profile is locked"})");
      e.command({88}, faketable::CMD_FT_RULES, rule);
      w.ask(CMD_GET);
      zl::message s;
      s.set(KEY, "refused-secret-1");
      w.ask(CMD_SET, s);
      // The refusal arrives after the set has been answered, so the record is polled until a note
      // appears.
      w.rig->pump([&] {
        queued = w.ask(CMD_GET);
        return queued.has(STD_NOTES);
      });
    }
    {
      e2.setUp();
      bristest::WirelessRig<FullMode> w;
      // Without a profile on radio 6 the set has to add one, and the rule below refuses addobj
      // instead of setobj.
      w.start(e2, net(""), wireless());
      zl::message rule;
      rule.set(zl::string_id(1), R"({"name": "no", "path": [88, 14], "cmd": "addobj", "refuse": "no room"})");
      e2.command({88}, faketable::CMD_FT_RULES, rule);
      w.ask(CMD_GET);
      zl::message s;
      s.set(AUTH, 3u);
      s.set(CIPHERS, 8u);
      s.set(KEY, "refused-secret-2");
      // The reply is kept because an add reports its refusal in the answer to the set, unlike the
      // queued change above: the radios cannot be linked before the new profile has an id.
      added = w.ask(CMD_SET, s);
      w.rig->settle();
      addWrites = w.writes();
    }
    {
      // The radios refuse the link: their error dump (the radio as it was,
      // holding the profile fields of an earlier link) is masked too.
      e3.setUp();
      bristest::WirelessRig<FullMode> w;
      // The argument gives radio 6 key fields of its own but no field 2225. The set therefore adds
      // a profile, which is accepted, and fails afterwards when the radios are to be linked to it.
      w.start(e3, net("\"str:4\": \"radio-held-secret\", \"str:21\": \"radio-held-secret\","), wireless());
      zl::message rule;
      rule.set(zl::string_id(1), R"({"name": "no", "path": [20, 0], "cmd": "setobj", "refuse": "radio is busy"})");
      e3.command({20}, faketable::CMD_FT_RULES, rule);
      w.ask(CMD_GET);
      zl::message s;
      s.set(AUTH, 3u);
      s.set(CIPHERS, 8u);
      s.set(KEY, "refused-secret-3");
      w.ask(CMD_SET, s);
      w.rig->pump([&] {
        linked = w.ask(CMD_GET);
        return linked.has(STD_NOTES);
      });
    }
    printed = out.text();
  }
  EXPECT_TRUE(linked.has(STD_NOTES)) << linked.dump2().c_str();
  EXPECT_NE(printed.find("ERROR: radio is busy"), std::string::npos) << printed;
  EXPECT_EQ(queued.get(KEY, string()), "old-secret-1") << "the profile as the owner holds it";
  const vector<string>* notes = queued.find(STD_NOTES);
  ASSERT_TRUE(notes) << queued.dump2().c_str();
  EXPECT_NE(std::string((*notes)[0].c_str()).find("profile is locked"), std::string::npos);

  EXPECT_EQ(zl::getErrno(added), ERR_FAILED);
  EXPECT_STREQ(zl::getError(added).c_str(), "no room");
  // An empty log also shows that the refused addobj itself is not recorded as a write.
  EXPECT_EQ(addWrites, "") << "no radio is linked to a profile that does not exist";

  EXPECT_NE(printed.find("ERROR: profile is locked"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ERROR: no room"), std::string::npos) << printed;
  // The mask has to appear, so the two checks below cannot pass merely because no change was
  // printed.
  EXPECT_NE(printed.find("***"), std::string::npos) << printed;
  // The prefix shared by the keys of the three requests, so one search covers them.
  EXPECT_EQ(printed.find("refused-secret"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("radio-held-secret"), std::string::npos) << printed;
  // "secret" occurs in each key of the fixtures and requests used here, so this covers the keys
  // read from the owners as well as those that were sent.
  for (Env* env : {&e, &e2, &e3})
    EXPECT_EQ(readText(env->root + "/zelu/store/brisconf").find("secret"), std::string::npos);
}

}  // namespace
