// The station module of the station modes against stand-ins for the
// network service ([20,0], the station radio) and the wireless service
// ([88,14], its security profile): the channel fields a set writes, and the
// page's connect and disconnect commands with their checks and refusals.
#include <algorithm>
#include <functional>

#include "services/brisconf/mods/wireless/station_mod.h"
#include "services/brisconf/tests/security_rig.h"

namespace {

using bristest::Env;
using namespace brisconf;

// Radio 5 (group 1) uses profile 1.
std::string net(const char* profile = "\"u32:2225\": 1,") {
  // The keys here are decimal while the expected writes print them in hex: 2074 is 0x81a, 2075 is
  // 0x81b, 2221 is 0x8ad, 2222 is 0x8ae and 2225 is 0x8b1.
  std::string s = R"({"tables": [{"handler": 0, "objects": [
    {"id": 1, "u32:0x10001": 1, "raw:1001": "020000000001"},
    {"id": 5, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 3, "raw:1001": "020000000005", "u32:2002": 8,
     PROFILE "str:2003": "uplink", "u32:2074": 7, "u32:2221": 20, "u32:2075": 0, "u32:2222": 1, "u32:2329": 3}]}]})";
  // The 8 characters replaced include the space after PROFILE, so the argument must bring its own
  // trailing comma. An empty argument drops field 2225 and the JSON stays valid.
  s.replace(s.find("PROFILE "), 8, profile);
  return s;
}
// Profile 1 starts open, with 3 and 20 both 0. RefusedRadioWriteRestoresTheProfile expects exactly
// these two values to be written back.
const char* kWireless = R"({"tables": [
  {"handler": 14, "objects": [{"id": 1, "str:2": "profile", "u32:3": 0, "u32:20": 0}]},
  {"handler": 24, "record": {"bool:3": false}}]})";

struct StationMode : SetupMode {
  StationMode(ModeHost* host, Mirrors& m)
      : SetupMode(host),
        ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
        station(this, &ports, &m.table(Mirrors::PROFILES)) {}
  // Members are built in declaration order and station takes the address of ports, so ports has to
  // stay above it.
  PortsMod ports;
  StationMod station;
};
using Rig = bristest::WirelessRig<StationMode>;

// Builds a message inside an expression, so each row of a case table can hold its own request.
zl::message fields(std::function<void(zl::message&)> fill) {
  zl::message m;
  fill(m);
  return m;
}

const zl::u32_id BANDS(502), R_500(500), R_501(501), R_504(504), R_505(505), R_506(506);
const zl::string_id NAME(300), KEY(301);
const zl::bool_id KEYED(302), WDS(303), BRIDGE(304), OWN_PEER(305);

class Station : public ::testing::Test {
 protected:
  void SetUp() override { env.setUp(); }
  Env env;
};

TEST_F(Station, ReadsAndSetsTheChannelFields) {
  // An empty writes means the set must succeed and still send nothing.
  struct Case {
    const char* what;
    zl::message request;
    std::string writes;
  };
  // One changed field sends the whole channel group. With only 500 = 44 in the request, the write
  // carries 44 in 0x8ad and fills 0x81a = 7, 0x81b = 0 and 0x8ae = 1 from the radio's row. 0x8e2 =
  // 5 and 0x918 = true are not in that row; the module adds them.
  const Case cases[] = {
      {"502 read from the radio is enough", fields([](zl::message& m) { m.set(R_500, 44u); }),
       "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":5,\"request\":{\"u32:0x81a\":7,\"u32:0x81b\":0,"
       "\"u32:0x8ad\":44,\"u32:0x8ae\":1,\"u32:0x8e2\":5,\"bool:0x918\":true,\"u32:STD_ID\":5}}\n"},
      {"506 is shown only", fields([](zl::message& m) { m.set(R_506, 9u); }), ""},
      {"unchanged", fields([](zl::message& m) {
         // These values match the row in net(), so the set has to compare with what the radio
         // holds and not merely notice that fields are present.
         m.set(BANDS, 3u);
         m.set(R_500, 20u);
         m.set(R_501, 0u);
         m.set(R_505, 1u);
         m.set(R_504, 7u);
       }),
       ""},
      {"a new 500", fields([](zl::message& m) {
         m.set(BANDS, 3u);
         m.set(R_500, 44u);
       }),
       "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":5,\"request\":{\"u32:0x81a\":7,\"u32:0x81b\":0,"
       "\"u32:0x8ad\":44,\"u32:0x8ae\":1,\"u32:0x8e2\":5,\"bool:0x918\":true,\"u32:STD_ID\":5}}\n"},
      {"a new 504", fields([](zl::message& m) {
         // 500 is left out here, so 0x8ad keeps the radio's 20 while 504 = 11 goes to 0x81a.
         m.set(BANDS, 3u);
         m.set(R_504, 11u);
       }),
       "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":5,\"request\":{\"u32:0x81a\":11,\"u32:0x81b\":0,"
       "\"u32:0x8ad\":20,\"u32:0x8ae\":1,\"u32:0x8e2\":5,\"bool:0x918\":true,\"u32:STD_ID\":5}}\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh environment and rig, so the radio is back at its starting row and the
    // write log holds this case only.
    Env e;
    e.setUp();
    Rig w;
    w.start(e, net(), kWireless, 9);
    zl::message r = w.ask(CMD_GET);
    EXPECT_EQ(r.get(BANDS, 0u), 3u);
    EXPECT_EQ(r.get(R_504, 0u), 7u);
    EXPECT_EQ(r.get(R_500, 0u), 20u);
    EXPECT_EQ(r.get(R_505, 0u), 1u);
    EXPECT_EQ(r.get(R_506, 0u), 3u);
    // The id comes from field 2225 of the radio's row, which net() sets to 1 by default.
    EXPECT_EQ(w.mode->station.profileId(), 1u);
    r = w.ask(CMD_SET, c.request);
    EXPECT_FALSE(zl::isError(r)) << c.what << ": " << zl::getError(r).c_str();
    w.rig->settle();
    EXPECT_EQ(w.writes(), c.writes) << c.what;
  }
}

// Connect: the profile first, then the radio; the radio mode by the flags
// (bridge wins over WDS). The key is never printed.
TEST_F(Station, ConnectWritesTheProfileThenTheRadio) {
  struct Case {
    const char* what;
    bool keyed, wds, bridge, ownPeer;
    const char* printed;
    std::string writes;
  };
  // The key goes into two fields, 0x4 and 0x15, and both 0x3 and 0x14 become 3. Losing one of the
  // pair would leave the profile half changed.
  const std::string keyedProfile =
      "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":3,\"str:0x4\":\"station-secret\","
      "\"u32:0x5\":24,\"u32:0x6\":24,\"u32:0x14\":3,\"str:0x15\":\"station-secret\",\"u32:STD_ID\":1}}\n";
  // The open case also sends a key in its command, yet only 0x3 = 0 is written, so an unused key
  // never reaches the profile.
  const std::string openProfile =
      "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":0,\"u32:STD_ID\":1}}\n";
  // 0x7d2 holds the radio mode and 0x7d3 the network name. The same write clears STD_DISABLED, so
  // connecting also enables the radio. 0x8b1 is absent because profile 1 is already linked.
  auto radio = [](unsigned mode) {
    return "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":5,\"request\":{\"u32:0x7d2\":" + std::to_string(mode) +
           ",\"str:0x7d3\":\"upstream net\",\"bool:0x7ee\":true,\"u32:STD_ID\":5,\"bool:STD_DISABLED\":false}}\n";
  };
  // The mode is 10 with bridge set, otherwise 6 when WDS and own peer are both set, otherwise 8.
  // Own peer alone, as in the last row, still gives 8. The [20,0] line stands first in each
  // expected string although the profile is written first, so this comparison does not show the
  // sending order.
  const Case cases[] = {
      {"bridge with WDS to our own router: still 10", true, true, true, true,
       "CONNECT ssid=upstream net, wds=1, omx=1, bridge=1", radio(10) + keyedProfile},
      {"WDS to our own router", true, true, false, true, "CONNECT ssid=upstream net, wds=1, omx=1, bridge=0",
       radio(6) + keyedProfile},
      {"WDS to another router", true, true, false, false, "CONNECT ssid=upstream net, wds=1, omx=0, bridge=0",
       radio(8) + keyedProfile},
      {"open network", false, false, false, true, "CONNECT ssid=upstream net, wds=0, omx=1, bridge=0",
       radio(8) + openProfile},
  };
  for (const Case& c : cases) {
    Env e;
    e.setUp();
    zl::message r;
    // The results live outside the block because the checks run after the capture has ended. A
    // failure message then reaches the real standard output and not the capture file.
    std::string printed, writes;
    {
      // Declared before the rig so that it is destroyed after it: prints made while the rig starts
      // and shuts down stay in the file too.
      bristest::StdoutCapture out(e.root + "/stdout.txt");
      Rig w;
      w.start(e, net(), kWireless, 9);
      zl::message cmd;
      cmd.set(NAME, "upstream net");
      // Set for the open network as well, so the check on the printed text covers a key that is
      // sent but not used.
      cmd.set(KEY, "station-secret");
      cmd.set(KEYED, c.keyed);
      cmd.set(WDS, c.wds);
      cmd.set(BRIDGE, c.bridge);
      cmd.set(OWN_PEER, c.ownPeer);
      r = w.ask(StationMod::CMD_CONNECT, cmd);
      w.rig->settle();
      writes = w.writes();
      printed = out.text();
    }
    EXPECT_FALSE(zl::isError(r)) << c.what << ": " << zl::getError(r).c_str();
    EXPECT_EQ(writes, c.writes) << c.what;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << c.what << ": " << printed;
    EXPECT_EQ(printed.find("station-secret"), std::string::npos) << c.what << ": " << printed;
  }
}

// A radio without a profile gets a new one, linked in the radio write.
TEST_F(Station, ConnectWithoutAProfileAddsOne) {
  Rig w;
  // The empty argument removes 2225, so the radio names no profile. WDS, bridge and own peer are
  // left out of the command and count as false, which gives mode 8.
  w.start(env, net(""), kWireless, 9);
  zl::message cmd;
  cmd.set(NAME, "upstream");
  cmd.set(KEY, "station-secret");
  cmd.set(KEYED, true);
  zl::message r = w.ask(StationMod::CMD_CONNECT, cmd);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  w.rig->settle();
  // The addobj request carries no STD_ID: the new id, 2, is known only once the add has been
  // answered. The radio write links it as 0x8b1 = 2, so it cannot be sent before that answer.
  EXPECT_EQ(w.writes(),
            "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":5,\"request\":{\"u32:0x7d2\":8,\"str:0x7d3\":\"upstream\","
            "\"bool:0x7ee\":true,\"u32:0x8b1\":2,\"u32:STD_ID\":5,\"bool:STD_DISABLED\":false}}\n"
            "{\"path\":[88,14],\"cmd\":\"addobj\",\"id\":2,\"request\":{\"str:0x2\":\"profile\",\"u32:0x3\":3,"
            "\"str:0x4\":\"station-secret\",\"u32:0x5\":24,\"u32:0x6\":24,\"u32:0x14\":3,"
            "\"str:0x15\":\"station-secret\"}}\n");
  // Pumps until the id shows, since the module learns of the new link from the radio's record and
  // that may arrive after the reply.
  EXPECT_TRUE(w.rig->pump([&] { return w.mode->station.profileId() == 2; }));
}

// Checked before any write: the name, the key when the network uses one,
// and a radio to connect with.
TEST_F(Station, BadConnectsWriteNothing) {
  struct Case {
    const char* what;
    zl::message cmd;
    uint32_t error;
  };
  // A null name or key leaves the field out and an empty string sets it empty, so both forms of a
  // missing name are tried.
  auto connect = [](const char* name, const char* key, bool keyed) {
    zl::message m;
    if (name) m.set(NAME, name);
    if (key) m.set(KEY, key);
    m.set(KEYED, keyed);
    return m;
  };
  // The long name is 16 + 16 + 1 = 33 bytes. The name is printed in the CONNECT line, where a
  // newline would begin a second line that looks like another command.
  const Case cases[] = {
      {"no name", connect(nullptr, "station-secret", true), ERR_INVALID},
      {"empty name", connect("", nullptr, false), ERR_INVALID},
      {"33-byte name", connect("0123456789abcdef0123456789abcdefX", nullptr, false), ERR_INVALID},
      {"a newline in the name", connect("net\nCONNECT ssid=x", nullptr, false), ERR_INVALID},
      {"keyed without a key", connect("upstream", nullptr, true), ERR_INVALID},
      {"short key", connect("upstream", "short", true), ERR_INVALID},
  };
  // One rig serves every refused command, so the line count at the end would show a write made by
  // any of them.
  Rig w;
  w.start(env, net(), kWireless, 9);
  for (const Case& c : cases) EXPECT_EQ(zl::getErrno(w.ask(StationMod::CMD_CONNECT, c.cmd)), c.error) << c.what;
  // An unused key is not checked.
  EXPECT_FALSE(zl::isError(w.ask(StationMod::CMD_CONNECT, connect("upstream", "short", false))));
  w.rig->settle();
  std::string got = w.writes();
  EXPECT_EQ(got.find("short"), std::string::npos) << got;
  EXPECT_EQ(got.find("CONNECT"), std::string::npos) << got;
  // The two lines are the radio and the open profile of the one accepted connect; the six refused
  // commands add none.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
}

// The network service refusing the radio: the reply says so and the
// profile is put back as it was.
TEST_F(Station, RefusedRadioWriteRestoresTheProfile) {
  Rig w;
  w.start(env, net(), kWireless, 9);
  zl::message rule;
  // The rule matches only setobj on [20,0], so writes to the profile at [88,14] still succeed. It
  // stays in force for the rest of the test.
  rule.set(zl::string_id(1), R"({"name": "no", "path": [20, 0], "cmd": "setobj", "refuse": "radio is busy"})");
  ASSERT_FALSE(zl::isError(env.command({20}, faketable::CMD_FT_RULES, rule)));
  zl::message cmd;
  cmd.set(NAME, "upstream");
  cmd.set(KEY, "station-secret");
  cmd.set(KEYED, true);
  zl::message r = w.ask(StationMod::CMD_CONNECT, cmd);
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  EXPECT_STREQ(zl::getError(r).c_str(), "radio is busy");
  w.rig->settle();
  // The first line shows that the profile was written before the radio was refused, and the second
  // sets 0x3 and 0x14 back to 0. The refused radio write leaves no line.
  EXPECT_EQ(w.writes(),
            "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":3,\"str:0x4\":\"station-secret\","
            "\"u32:0x5\":24,\"u32:0x6\":24,\"u32:0x14\":3,\"str:0x15\":\"station-secret\",\"u32:STD_ID\":1}}\n"
            "{\"path\":[88,14],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":0,\"u32:0x14\":0,"
            "\"u32:STD_ID\":1}}\n");
  // Disconnect is refused the same way.
  r = w.ask(StationMod::CMD_DISCONNECT);
  // Disconnect is also a setobj on [20,0], so the same rule refuses it and the service's own text
  // comes back.
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  EXPECT_STREQ(zl::getError(r).c_str(), "radio is busy");
}

TEST_F(Station, DisconnectDisablesTheRadio) {
  Rig w;
  w.start(env, net(), kWireless, 9);
  ASSERT_FALSE(zl::isError(w.ask(StationMod::CMD_DISCONNECT)));
  w.rig->settle();
  // Only STD_DISABLED changes; the name, mode and profile link stay for a later connect.
  EXPECT_EQ(w.writes(), "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":5,\"request\":{\"u32:STD_ID\":5,"
                        "\"bool:STD_DISABLED\":true}}\n");
  // Other commands are not the station module's: nothing more is written.
  EXPECT_TRUE(zl::isError(w.ask(7)));
  w.rig->settle();
  std::string got = w.writes();
  // The log is cumulative, so a count of one means the disconnect's own line and nothing from
  // command 7.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
}

// Without a radio there is nothing to connect or disconnect.
TEST_F(Station, NoRadioIsAFailure) {
  Rig w;
  // The only interface has type 1, while the radio in net() has type 35, so no radio is found.
  w.start(env, R"({"tables": [{"handler": 0, "objects": [{"id": 1, "u32:0x10001": 1}]}]})", kWireless, 9);
  zl::message cmd;
  // A valid name without KEYED passes the field checks, so ERR_FAILED can only come from the
  // absent radio.
  cmd.set(NAME, "upstream");
  EXPECT_EQ(zl::getErrno(w.ask(StationMod::CMD_CONNECT, cmd)), ERR_FAILED);
  EXPECT_EQ(zl::getErrno(w.ask(StationMod::CMD_DISCONNECT)), ERR_FAILED);
  w.rig->settle();
  // Profile 1 exists in kWireless and is still left alone: the radio is looked up before the
  // profile is written.
  EXPECT_EQ(w.writes(), "");
}

}  // namespace
