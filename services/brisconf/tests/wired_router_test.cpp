// Set-up mode 6 end to end: the program against table stand-ins for every
// service it writes. A set's writes, per service, are compared with a
// reviewed golden log (tests/golden/; BRISCONF_GOLDEN_WRITE=1 rewrites it).
#include <arpa/inet.h>

#include <algorithm>
#include <functional>

#include "platform/qmsg/store.h"
#include "services/brisconf/tests/router_fixture.h"

namespace {

using bristest::Env;
using bristest::readText;
using bristest::waitFor;
using bristest::ip;

class WiredRouter : public bristest::RouterFixture {
 protected:
  void SetUp() override { start(); }
};

TEST_F(WiredRouter, SetWritesTheGoldenLog) {
  zl::message r = ask(CMD_GET);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(r.get(zl::be32_id(5), 0u), ip("10.0.0.1"));
  EXPECT_EQ(r.get(zl::u32_id(1), 0u), 1u);
  r = ask(CMD_SET, bristest::routerSet());
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
  golden("mode6_set.log", settledWrites());

  // The record shows what the owners now hold.
  r = ask(CMD_GET);
  EXPECT_EQ(r.get(zl::be32_id(5), 0u), ip("192.168.7.1"));
  EXPECT_EQ(r.get(zl::be32_id(4), 0u), ip("198.51.100.1"));
  EXPECT_TRUE(r.get(zl::bool_id(31), false));
  EXPECT_TRUE(r.get(zl::bool_id(9), false));
  EXPECT_TRUE(r.get(zl::bool_id(40), false)) << r.dump2().c_str();
  EXPECT_FALSE(r.get(STD_DISABLED, true));

  // The same request again: only the two owners that must not keep a
  // rule or client on the bridged LAN ports are written again (the
  // masquerade rule and the disabled DHCP client of the WAN port).
  std::string before = writes();
  r = ask(CMD_SET, bristest::routerSet());
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  std::string added = settledWrites();
  for (size_t start = 0, end; (end = before.find('\n', start)) != std::string::npos; start = end + 1) {
    size_t at = added.find(before.substr(start, end - start + 1));
    ASSERT_NE(at, std::string::npos) << "a write of the first set is gone";
    added.erase(at, end - start + 1);
  }
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 2) << added;
  EXPECT_NE(added.find("{\"path\":[20,5],\"cmd\":\"setobj\",\"id\":1,"), std::string::npos) << added;
  EXPECT_NE(added.find("{\"path\":[43,1],\"cmd\":\"setobj\",\"id\":1,"), std::string::npos) << added;

  // The password is in no output and not in the store.
  env.brisconf.stop();
  EXPECT_EQ(env.log().find("correct horse"), std::string::npos);
  EXPECT_EQ(readText(env.root + "/zelu/store/brisconf").find("correct horse"), std::string::npos);
  zl::Store st;
  ASSERT_TRUE(st.open("/zelu/store/brisconf"));
  EXPECT_EQ(st.get(5).get(zl::string_id(400), string()), "edge");
  EXPECT_FALSE(st.get(5).has(zl::string_id(43)));
}

// Refused before anything is written: a short VPN password, a multicast
// gateway, a pool outside the new LAN.
TEST_F(WiredRouter, InvalidRequestsWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(zl::message&)> change;
  };
  const Case cases[] = {
      {"short VPN password", [](zl::message& s) { s.set(zl::string_id(43), "short"); }},
      {"no VPN password", [](zl::message& s) { s.remove(zl::string_id(43)); }},
      {"multicast gateway", [](zl::message& s) { s.set(zl::be32_id(4), ip("239.0.0.1")); }},
      {"broken WAN netmask", [](zl::message& s) { s.set(zl::be32_id(10), ip("255.255.0.255")); }},
      {"pool outside the LAN", [](zl::message& s) { s.set(zl::be32_id(12), ip("192.168.8.5")); }},
      {"group MAC", [](zl::message& s) { s.set(zl::raw_id(20), vector<unsigned char>{1, 0, 0x5e, 0, 0, 1}); }},
  };
  ask(CMD_GET);
  for (const Case& c : cases) {
    zl::message s = bristest::routerSet();
    c.change(s);
    zl::message r = ask(CMD_SET, s);
    EXPECT_EQ(zl::getErrno(r), ERR_INVALID) << c.what;
  }
  EXPECT_EQ(settledWrites(), "");
}

// A disabled default route is taken over; a route to another destination is
// never rewritten.
TEST_F(WiredRouter, DefaultRouteTakesOverOnlyADefaultRoute) {
  ask(CMD_GET);
  zl::message s;
  s.set(zl::u32_id(2), 0u);
  s.set(zl::be32_id(4), ip("198.51.100.1"));
  ASSERT_FALSE(zl::isError(ask(CMD_SET, s)));
  std::string w = settledWrites();
  EXPECT_NE(w.find("{\"path\":[44,21],\"cmd\":\"setobj\",\"id\":1,"), std::string::npos) << w;
  EXPECT_EQ(w.find("\"path\":[44,21],\"cmd\":\"setobj\",\"id\":2"), std::string::npos) << w;
  EXPECT_EQ(w.find("\"path\":[44,21],\"cmd\":\"addobj\""), std::string::npos) << w;
  zl::message q;
  q.set(STD_ID, 2u);
  zl::message other = env.command({44, 21}, CMD_GETOBJ, q);
  EXPECT_EQ(other.get(zl::message_id(269), zl::message()).get(zl::be32_id(0xfeff20), 0u), ip("10.0.0.254"));

  // Without any default route a new one is added.
  ASSERT_TRUE(env.remove(44, 21, 1));
  s.set(zl::be32_id(4), ip("198.51.100.2"));
  ASSERT_FALSE(zl::isError(ask(CMD_SET, s)));
  w = settledWrites();
  EXPECT_NE(w.find("\"path\":[44,21],\"cmd\":\"addobj\""), std::string::npos) << w;
  EXPECT_EQ(w.find("\"path\":[44,21],\"cmd\":\"setobj\",\"id\":2"), std::string::npos) << w;
}

}  // namespace

namespace {

// Handler 105 writes its rules through the active mode's "WAN" list: none
// before a mode is active, the list of mode 6's interface lists after.
TEST_F(WiredRouter, PortMappingUsesTheActiveModesWanList) {
  zl::message m;
  m.set(zl::u32_id(1), 6u);
  m.set(zl::u32_id(2), 8080u);
  m.set(zl::be32_id(3), ip("10.0.0.9"));
  m.set(zl::u32_id(4), 80u);
  zl::message r = env.command({166, 105}, CMD_ADDOBJ, m);
  ASSERT_TRUE(zl::isError(r));
  EXPECT_STREQ(zl::getError(r).c_str(), "WAN port list missing");

  zl::message s;
  s.set(zl::bool_id(9), true);
  s.set(SYS_USER, "admin");
  ASSERT_FALSE(zl::isError(env.command({166, 6}, CMD_SET, s, 30000)));
  r = env.command({166, 105}, CMD_ADDOBJ, m);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  zl::message q;
  q.set(STD_ID, r.get(STD_ID, 0u));
  zl::message rule = env.command({20, 5}, CMD_GETOBJ, q);
  EXPECT_EQ(rule.get(zl::u32_id(1102), 0u), 0x2000001u) << "the \"WAN\" list of [20,90]";
  EXPECT_EQ(rule.get(zl::string_id(39), string()), "dstnat");
}

}  // namespace

namespace {

// Switching the VPN off posts 200 = false to [27,31] and rewrites the
// masquerade rule; the secret, the pool, the profile and the accept rules
// stay.
TEST_F(WiredRouter, VpnOffKeepsItsObjects) {
  ask(CMD_GET);
  ASSERT_FALSE(zl::isError(ask(CMD_SET, bristest::routerSet())));
  std::string before = settledWrites();
  zl::message off;
  off.set(zl::bool_id(40), false);
  ASSERT_FALSE(zl::isError(ask(CMD_SET, off)));
  std::string added = settledWrites();
  for (size_t start = 0, end; (end = before.find('\n', start)) != std::string::npos; start = end + 1) {
    size_t at = added.find(before.substr(start, end - start + 1));
    ASSERT_NE(at, std::string::npos);
    added.erase(at, end - start + 1);
  }
  EXPECT_NE(added.find("{\"path\":[27,31],\"cmd\":\"set\",\"request\":{\"bool:0xc8\":false,"), std::string::npos)
      << added;
  EXPECT_NE(added.find("{\"path\":[20,5],\"cmd\":\"setobj\",\"id\":2,"), std::string::npos) << added;
  for (const char* kept : {"[27,101]", "[27,102]", "[84,2]", "\"path\":[20,3]", "removeobj"})
    EXPECT_EQ(added.find(kept), std::string::npos) << kept << " in " << added;
  EXPECT_FALSE(ask(CMD_GET).get(zl::bool_id(40), true));
}

}  // namespace
