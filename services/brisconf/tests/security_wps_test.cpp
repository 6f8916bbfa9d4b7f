// The WPS push button (command 9) against stand-ins for the network service
// (the radios), the "wireless" package's [88,0] and the "wifi" package's
// [138,1]: which radios are asked, in which order, and what the page hears.
#include <functional>

#include "services/brisconf/mods/wireless/wps_mod.h"
#include "services/brisconf/tests/security_rig.h"

namespace {

using bristest::Env;
using namespace brisconf;

// Radio list: 6 (group 2, with a type-61 twin), 5, 9 (a station), 11
// (disabled). The modes are written in place of MODE5 and MODE6.
std::string net(const char* mode5 = "1", const char* mode6 = "5") {
  std::string s = R"({"tables": [{"handler": 0, "objects": [
    {"id": 5, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1, "raw:1001": "020000000005", "u32:2002": MODE5},
    {"id": 6, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 0, "raw:1001": "020000000006", "u32:2002": MODE6},
    {"id": 9, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1, "raw:1001": "020000000009", "u32:2002": 8},
    {"id": 11, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1, "raw:1001": "020000000011", "u32:2002": 1,
     "bool:STD_DISABLED": true},
    {"id": 40, "u32:0x10001": 61, "raw:1001": "020000000006", "msg:28680": {"str:8196": "twin-key"}}]}]})";
  s.replace(s.find("MODE5"), 5, mode5);
  s.replace(s.find("MODE6"), 5, mode6);
  return s;
}

// The push commands answer empty, or refuse for the radio named.
std::string wireless(bool twins, const char* refuse = nullptr) {
  std::string s = R"({"tables": [{"handler": 24, "record": {"bool:3": TWINS}}, {"handler": 0, "objects": []}],
    "rules": [REFUSE{"name": "push", "path": [88, 0], "cmd": 4, "record": true, "reply": {}}]})";
  s.replace(s.find("TWINS"), 5, twins ? "true" : "false");
  s.replace(s.find("REFUSE"), 6, refuse ? refuse : "");
  return s;
}

template <class Wps>
struct WpsMode;

template <>
struct WpsMode<WpsMod> : SetupMode {
  WpsMode(ModeHost* host, Mirrors& m)
      : SetupMode(host),
        ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
        wps(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88)) {}
  PortsMod ports;
  WpsMod wps;
};

template <>
struct WpsMode<WifiWpsMod> : SetupMode {
  WpsMode(ModeHost* host, Mirrors& m)
      : SetupMode(host),
        ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
        wps(this, &ports) {}
  PortsMod ports;
  WifiWpsMod wps;
};

// The radios a rule of `service` saw asked for (answered by it or by a rule
// before it), in order.
std::vector<uint32_t> asked(Env& e, unsigned service, const char* rule, uint32_t cmd) {
  zl::message q;
  q.set(zl::string_id(1), rule);
  zl::message st = e.command({service}, faketable::CMD_FT_STATE, q);
  std::vector<uint32_t> out;
  if (const vector<zl::message>* copies = st.find(zl::message_array_id(4)))
    for (const zl::message& c : *copies) {
      EXPECT_EQ(c.get(SYS_CMD, 0u), cmd);
      out.push_back(c.get(STD_ID, 0u));
    }
  return out;
}

struct Outcome {
  zl::message record, reply;
  std::string printed;
};

template <class Wps>
Outcome push(Env& e, const std::string& n, const std::string& w88, const std::string& w138 = std::string(),
             bool getFirst = true) {
  Outcome o;
  bristest::StdoutCapture out(e.root + "/stdout.txt");
  if (!w138.empty()) e.startFake(138, w138);
  bristest::WirelessRig<WpsMode<Wps>> w;
  w.start(e, n, w88, 4);
  if (getFirst) o.record = w.ask(CMD_GET);
  o.reply = w.command(WpsMod::CMD_PUSH);
  o.printed = out.text();
  return o;
}

size_t count(const std::string& text, const char* what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Wps, PushGoesToTheEligibleRadiosInOrder) {
  struct Case {
    const char* what;
    std::string net, wireless;
    bool eligible;
    std::vector<uint32_t> asked;
    uint32_t error;
    const char* text;
  };
  const char* refuse6 =
      R"({"name": "busy", "path": [88, 0], "cmd": 4, "match": {"u32:STD_ID": 6}, "refuse": "wps busy", "error": 16}, )";
  const char* refuse5 =
      R"({"name": "busy", "path": [88, 0], "cmd": 4, "match": {"u32:STD_ID": 5}, "refuse": "no pairing"}, )";
  const Case cases[] = {
      {"access points 6 and 5; a station and a disabled radio are left out", net(), wireless(false), true,
       {6, 5}, 0, ""},
      {"a radio with a twin is left out", net(), wireless(true), true, {5}, 0, ""},
      {"mode 2 is not in the access-point group", net("2", "8"), wireless(false), false, {}, 0, ""},
      {"the first refusal is the reply, the rest is not asked", net(), wireless(false, refuse6), true, {6}, 16,
       "wps busy"},
      {"a later refusal after the first radio was asked", net(), wireless(false, refuse5), true, {6, 5},
       ERR_DENIED, "no pairing"},
  };
  for (const Case& c : cases) {
    Env e;
    e.setUp();
    Outcome o = push<WpsMod>(e, c.net, c.wireless);
    EXPECT_EQ(o.record.get(zl::bool_id(805), !c.eligible), c.eligible) << c.what;
    if (c.error) {
      EXPECT_EQ(zl::getErrno(o.reply), c.error) << c.what;
      EXPECT_STREQ(zl::getError(o.reply).c_str(), c.text) << c.what;
    } else {
      EXPECT_FALSE(zl::isError(o.reply)) << c.what << ": " << zl::getError(o.reply).c_str();
    }
    EXPECT_EQ(asked(e, 88, "push", 4), c.asked) << c.what;
    EXPECT_EQ(count(o.printed, "WPS PUSH"), c.asked.size()) << c.what << ": " << o.printed;
  }
}

// The "wifi" package: every radio of the provider, command 1 to [138,1].
TEST(Wps, WifiPushGoesToEveryRadio) {
  Env e;
  e.setUp();
  const char* w138 = R"({"tables": [{"handler": 1, "objects": []}], "rules": [{"name": "push", "path": [138, 1], "cmd": 1, "record": true,
    "reply": {}}]})";
  Outcome o = push<WifiWpsMod>(e, net(), wireless(false), w138);
  EXPECT_FALSE(zl::isError(o.reply)) << zl::getError(o.reply).c_str();
  EXPECT_FALSE(o.record.has(zl::bool_id(805)));
  EXPECT_EQ(asked(e, 138, "push", 1), (std::vector<uint32_t>{6, 5, 9, 11}));
  EXPECT_EQ(count(o.printed, "WPS PUSH"), 4u);
}

// A push straight after start, before any get: the modes load for it.
TEST(Wps, PushBeforeAnyGetLoadsTheRadios) {
  Env e;
  e.setUp();
  Outcome o = push<WpsMod>(e, net(), wireless(false), std::string(), false);
  EXPECT_FALSE(zl::isError(o.reply)) << zl::getError(o.reply).c_str();
  EXPECT_EQ(asked(e, 88, "push", 4), (std::vector<uint32_t>{6, 5}));
}

// A service that never answers: the push gives up on it after 6 s and says
// so, instead of hanging the page.
TEST(Wps, SilentServiceTimesOut) {
  Env e;
  e.setUp();
  std::string w88 = R"({"tables": [{"handler": 24, "record": {"bool:3": false}}, {"handler": 0, "objects": []}],
    "rules": [{"name": "push", "path": [88, 0], "cmd": 4, "record": true, "no_reply": true}]})";
  Outcome o = push<WpsMod>(e, net(), w88);
  EXPECT_EQ(zl::getErrno(o.reply), ERR_TIMEOUT) << o.reply.dump2().c_str();
  EXPECT_EQ(asked(e, 88, "push", 4), (std::vector<uint32_t>{6}));
}

}  // namespace
