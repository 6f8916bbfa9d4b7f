// The set-up modes with radios, end to end: the program against the
// router stand-ins plus the wireless services (88 for the "wireless"
// package, 138 for "wifi"), with boards of one or two radios, with and
// without an LTE interface.
#include <string.h>

#include <functional>
#include <map>
#include <string>

#include "platform/qmsg/store.h"
#include "services/brisconf/tests/router_fixture.h"

namespace {

using bristest::ip;
using bristest::k138;
using bristest::k88;
using bristest::kRadio5;
using bristest::readText;
using bristest::waitFor;

// Extra interfaces for the router fixture's [20,0] table.
const char* kRadio6 = R"({"id": 6, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 0, "raw:1001": "020000000006",
    "str:2003": "south", "u32:2306": 5180, "u32:2074": 9, "u32:2221": 2, "u32:2274": 2, "u32:2002": 1},
  )";
const char* kLte = R"({"id": 40, "u32:0x10001": 58, "raw:1001": "020000000040"},
  )";
// The "wifi" radios have no parent field (16385).
const char* kWifi20 = R"({"id": 20, "u32:0x10001": 68, "raw:0x4000": "aa01",
    "raw:1001": "020000000020", "str:4100": "home"},
  )";
const char* kWifi21 = R"({"id": 21, "u32:0x10001": 68, "raw:0x4000": "aa02",
    "raw:1001": "020000000021", "str:4100": "home-5"},
  )";

uint32_t bits(std::initializer_list<unsigned> modes) {
  uint32_t b = 0;
  for (unsigned m : modes) b |= 1u << m;
  return b;
}

class WirelessModes : public bristest::RouterFixture {
 protected:
  // The router fixture with `extra` interfaces before the bridge (id 10),
  // the package list, and fixtures replaced by service.
  void startWith(std::string extra, const char* packages = "wireless\n",
                 std::map<unsigned, std::string> replaced = {}) {
    std::string net = replaced.count(20) ? replaced[20] : std::string(bristest::kNet);
    net.insert(net.find("{\"id\": 10,"), extra);
    env.setUp();
    bristest::writeText(env.root + "/zelu/etc/packages", packages);
    env.startFake(20, net);
    for (const bristest::Fake& f : bristest::kFakes)
      env.startFake(f.service, replaced.count(f.service) ? replaced[f.service] : std::string(f.fixture));
    env.startFake(88, k88);
    env.startFake(138, k138);
    extraServices = {88, 138};
    env.startBrisconf();
  }
  uint32_t caps() {
    zl::message q;
    q.set(SYS_POLICY, 0x40u);
    return env.command({166}, 5, q).get(zl::u32_id(1), 0xffffffffu);
  }
  zl::message object(unsigned service, unsigned handler, unsigned id) {
    zl::message q;
    q.set(STD_ID, id);
    return env.command({service, handler}, CMD_GETOBJ, q);
  }
  // The ids of the [20,0] objects a write log names with field `tagged`.
  std::string writtenWith(const std::string& log, const std::string& field) {
    std::string ids;
    size_t start = 0, end;
    while ((end = log.find('\n', start)) != std::string::npos) {
      std::string line = log.substr(start, end - start);
      start = end + 1;
      if (line.find("\"path\":[20,0]") == std::string::npos || line.find(field) == std::string::npos) continue;
      size_t at = line.find("\"id\":");
      ids += (ids.empty() ? "" : ",") + line.substr(at + 5, line.find(',', at) - at - 5);
    }
    return ids;
  }
};

// Every mode of a board loads, answers a get and is offered by its caps
// bit; the others of the eighteen answer too but are not offered.
TEST_F(WirelessModes, EveryModeLoadsAndAnswersOnEachBoard) {
  struct Board {
    const char* what;
    std::string extra;
    const char* packages;
    uint32_t caps;
  };
  const Board boards[] = {
      {"one radio", kRadio5, "wireless\n", bits({1, 2, 3, 4, 8, 9, 13, 14})},
      {"two radios", std::string(kRadio5) + kRadio6, "wireless\n", bits({1, 2, 3, 7, 9, 13, 14})},
      {"one radio and LTE", std::string(kRadio5) + kLte, "wireless\n", bits({1, 2, 3, 4, 5, 8, 9, 10, 13, 14, 18})},
      {"two radios and LTE", std::string(kRadio5) + kRadio6 + kLte, "wireless\n",
       bits({1, 2, 3, 5, 7, 9, 10, 11, 13, 14, 18})},
      {"two wifi radios", std::string(kWifi20) + kWifi21, "wifi\n", bits({15})},
      {"two wifi radios and LTE", std::string(kWifi20) + kWifi21 + kLte, "wifi\n", bits({5, 15, 16})},
      {"one wifi radio", kWifi20, "wifi\n", bits({17})},
  };
  for (const Board& b : boards) {
    SCOPED_TRACE(b.what);
    env.tearDown();
    startWith(b.extra, b.packages);
    EXPECT_TRUE(waitFor([&] { return caps() == b.caps; }, 10000)) << std::hex << caps() << " " << b.caps;
    for (unsigned mode = 1; mode <= 18; ++mode) {
      zl::message r = ask(CMD_GET, zl::message(), mode);
      EXPECT_FALSE(zl::isError(r)) << "mode " << mode << ": " << zl::getError(r).c_str();
      EXPECT_TRUE(r.has(STD_DISABLED)) << "mode " << mode;
    }
  }
}

// Modes 7, 11 and 15 name both radios, 4, 10 and 17 the first only: a new
// name (and, for the "wireless" radios, 2221 through 607) reaches which
// radios.
TEST_F(WirelessModes, DualModesConfigureTwoRadiosSingleModesOne) {
  struct Case {
    unsigned mode;
    std::string extra;
    const char* packages;
    const char* nameField;  // the radio field of the name
    const char* written;    // the radios it reaches
  };
  const std::string two = std::string(kRadio5) + kRadio6, wifi = std::string(kWifi20) + kWifi21;
  const Case cases[] = {
      {7, two, "wireless\n", "\"str:0x7d3\"", "5,6"},
      {4, two, "wireless\n", "\"str:0x7d3\"", "6"},
      {11, two + kLte, "wireless\n", "\"str:0x7d3\"", "5,6"},
      {10, two + kLte, "wireless\n", "\"str:0x7d3\"", "6"},
      {15, wifi, "wifi\n", "\"str:0x1004\"", "20,21"},
      {17, wifi, "wifi\n", "\"str:0x1004\"", "21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    env.tearDown();
    startWith(c.extra, c.packages);
    ASSERT_FALSE(zl::isError(ask(CMD_GET, zl::message(), c.mode)));
    zl::message s;
    s.set(zl::string_id(604), "attic");
    s.set(zl::string_id(645), "attic-5");
    zl::message r = ask(CMD_SET, s, c.mode);
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    EXPECT_EQ(writtenWith(settledWrites(), c.nameField), c.written);
  }
}

// Modes 3, 9 and 14 keep bridging on and the DHCP server and the
// masquerade off whatever the request says.
TEST_F(WirelessModes, BridgedModesNeverTurnOffBridging) {
  for (unsigned mode : {3u, 9u, 14u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    env.tearDown();
    startWith(kRadio5);
    zl::message s;
    s.set(zl::u32_id(1), 1u);
    s.set(zl::bool_id(6), true);
    s.set(zl::bool_id(9), true);
    s.set(zl::bool_id(28), false);
    zl::message r = ask(CMD_SET, s, mode);
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    settledWrites();
    r = ask(CMD_GET, zl::message(), mode);
    EXPECT_EQ(r.get(zl::u32_id(1), 0u), 2u) << "bridged";
    EXPECT_FALSE(r.get(zl::bool_id(6), true)) << "DHCP server off";
    EXPECT_FALSE(r.get(zl::bool_id(9), true)) << "masquerade off";
    // The WAN port joined the bridge.
    EXPECT_TRUE(waitFor([&] {
      zl::message all = env.command({16, 2}, CMD_GETALL);
      for (const zl::message& p : all.get(STD_LIST, vector<zl::message>()))
        if (p.get(zl::u32_id(3), 0u) == 1 && p.get(zl::u32_id(4), 0u) == 10) return true;
      return false;
    }, 10000));
  }
}

// Mode 8 switches the DHCP server, the masquerade and the firewall input
// rules on at every set, and computes the pool from the LAN address when
// the record holds none.
TEST_F(WirelessModes, Mode8ForcesTheRouterAndComputesThePool) {
  struct Case {
    const char* lan;
    const char* first;
    const char* last;
  };
  const Case cases[] = {{"10.0.0.1", "10.0.0.2", "10.0.0.254"}, {"10.0.0.254", "10.0.0.1", "10.0.0.253"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan);
    env.tearDown();
    std::string net = bristest::kNet;
    net.replace(net.find("\"ip:1\": \"10.0.0.1\""), strlen("\"ip:1\": \"10.0.0.1\""),
                std::string("\"ip:1\": \"") + c.lan + "\"");
    // No DHCP server, network or pool yet.
    startWith(kRadio5, "wireless\n",
              {{20, net},
               {23, R"({"tables": [{"handler": 0, "objects": []}, {"handler": 1, "objects": []},
                         {"handler": 2, "objects": []}]})"},
               {84, R"({"tables": [{"handler": 2, "objects": []}]})"}});
    zl::message r = ask(CMD_GET, zl::message(), 8);
    ASSERT_FALSE(zl::isError(r));
    EXPECT_EQ(r.get(zl::be32_id(12), 1u), 0u) << "no pool in the record";
    zl::message s;
    s.set(zl::bool_id(6), false);
    s.set(zl::bool_id(9), false);
    s.set(zl::bool_id(31), false);
    s.set(zl::be32_id(12), ip("10.0.0.50"));
    s.set(zl::be32_id(13), ip("10.0.0.60"));
    r = ask(CMD_SET, s, 8);
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
    settledWrites();
    r = ask(CMD_GET, zl::message(), 8);
    EXPECT_TRUE(r.get(zl::bool_id(6), false)) << "DHCP server on";
    EXPECT_TRUE(r.get(zl::bool_id(9), false)) << "masquerade on";
    EXPECT_TRUE(r.get(zl::bool_id(31), false)) << "firewall input rules on";
    EXPECT_EQ(r.get(zl::be32_id(12), 0u), ip(c.first));
    EXPECT_EQ(r.get(zl::be32_id(13), 0u), ip(c.last));
    zl::message pools = env.command({84, 2}, CMD_GETALL);
    const vector<zl::message>* list = pools.find(STD_LIST);
    ASSERT_TRUE(list && list->size() == 1) << pools.dump2().c_str();
    vector<uint32_t> range = (*list)[0].get(zl::be32_array_id(11), vector<uint32_t>());
    ASSERT_EQ(range.size(), 2u);
    EXPECT_EQ(range[0], ip(c.first));
    EXPECT_EQ(range[1], ip(c.last));

    // With mode 8 active the port mappings have no WAN list.
    zl::message map;
    map.set(SYS_USER, "admin");
    map.set(zl::u32_id(1), 6u);
    map.set(zl::u32_id(2), 8080u);
    map.set(zl::be32_id(3), ip("10.0.0.9"));
    map.set(zl::u32_id(4), 80u);
    zl::message added = env.command({166, 105}, CMD_ADDOBJ, map);
    EXPECT_EQ(zl::getErrno(added), ERR_FAILED);
    EXPECT_STREQ(zl::getError(added).c_str(), "WAN port list missing");
  }
}

// One set of mode 8 against the reviewed golden write log; its Wi-Fi key
// is in no output and not in the store.
TEST_F(WirelessModes, Mode8SetWritesTheGoldenLog) {
  startWith(kRadio5);
  zl::message r = ask(CMD_GET, zl::message(), 8);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(r.get(zl::string_id(604), string()), "north");
  zl::message s;
  s.set(zl::u32_id(2), 0u);
  s.set(zl::be32_id(3), ip("198.51.100.7"));
  s.set(zl::be32_id(10), ip("255.255.255.0"));
  s.set(zl::be32_id(5), ip("10.0.0.1"));
  s.set(zl::be32_id(11), ip("255.255.255.0"));
  s.set(zl::string_id(604), "home");
  s.set(zl::u32_id(601), 11u);
  s.set(zl::string_id(611), "hunter2-wifi-passphrase");
  s.set(zl::bool_id(630), true);
  s.set(zl::string_id(631), "visitors");
  r = ask(CMD_SET, s, 8);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
  golden("mode8_set.log", settledWrites());

  r = ask(CMD_GET, zl::message(), 8);
  EXPECT_FALSE(r.get(STD_DISABLED, true)) << "mode 8 is active: its radio is an access point";
  EXPECT_EQ(r.get(zl::string_id(611), string()), "hunter2-wifi-passphrase") << "read back from its owner";
  env.brisconf.stop();
  EXPECT_EQ(env.log().find("hunter2"), std::string::npos);
  EXPECT_EQ(readText(env.root + "/zelu/store/brisconf").find("hunter2"), std::string::npos);
  zl::Store st;
  ASSERT_TRUE(st.open("/zelu/store/brisconf"));
  EXPECT_EQ(st.get(7).get(zl::string_id(604), string()), "home");
  EXPECT_FALSE(st.get(7).has(zl::string_id(611)));
}

}  // namespace

namespace {

// Handler 101 (the wireless links) exists with the "wireless" package
// only; handler 102 lists the radio clients with either package.
TEST(WirelessHandlers, ByPackage) {
  struct Case {
    const char* packages;
    bool links;
  };
  for (const Case& c : {Case{"wireless\n", true}, Case{"wifi\n", false}}) {
    SCOPED_TRACE(c.packages);
    bristest::Env env;
    env.setUp();
    bristest::writeText(env.root + "/zelu/etc/packages", c.packages);
    env.startBrisconf();
    zl::message r = env.command({166, 101}, CMD_GETALL);
    EXPECT_EQ(zl::getErrno(r) != ERR_NOPATH, c.links) << zl::getError(r).c_str();
    r = env.command({166, 102}, CMD_GETALL);
    EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  }
}

}  // namespace
