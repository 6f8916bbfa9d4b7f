// Set-up mode 6 end to end: the program against table stand-ins for every
// service it writes. A set's writes, per service, are compared with a
// reviewed golden log (tests/golden/; BRISCONF_GOLDEN_WRITE=1 rewrites it).
#include <arpa/inet.h>

#include <algorithm>
#include <functional>

#include "platform/faketable/write_log.h"
#include "platform/qmsg/store.h"
#include "services/brisconf/tests/brisconf_env.h"

namespace {

using bristest::Env;
using bristest::readText;
using bristest::waitFor;

const char* kNet = R"({"tables": [
  {"handler": 0, "objects": [
    {"id": 1, "u32:0x10001": 1, "raw:1001": "020000000001", "u32:65539": 256, "u32[]:65596": [2]},
    {"id": 2, "u32:0x10001": 1, "raw:1001": "020000000002"},
    {"id": 3, "u32:0x10001": 1, "raw:1001": "020000000003"},
    {"id": 10, "u32:0x10001": 12, "raw:1001": "020000000010", "u32[]:65596": [4]}]},
  {"handler": 1, "objects": [{"id": 1, "ip:1": "10.0.0.1", "ip:3": "255.255.255.0", "u32:5": 10, "u32:10": 10}]},
  {"handler": 3, "objects": [{"id": 1, "str:39": "input", "u32:40": 0, "bool:404": true, "u32:11": 1}]},
  {"handler": 5, "objects": []},
  {"handler": 9, "objects": []},
  {"handler": 17, "record": {"bool:52": false, "u32:53": 33554434}},
  {"handler": 31, "objects": []},
  {"handler": 90, "ids": [33554432, 33554500], "objects": [
    {"id": 33554432, "str:STD_NAME": "all", "bool:STD_DEFAULT": true},
    {"id": 33554433, "str:STD_NAME": "WAN"}, {"id": 33554434, "str:STD_NAME": "LAN"}]},
  {"handler": 91, "objects": [{"id": 1, "u32:1": 1, "u32:2": 33554433}, {"id": 2, "u32:1": 10, "u32:2": 33554434}]},
  {"handler": 102, "objects": []}]})";

struct Fake {
  unsigned service;
  const char* fixture;
};
const Fake kFakes[] = {
    {16, R"({"tables": [{"handler": 2, "objects": [{"id": 1, "u32:3": 2, "u32:4": 10},
                                                   {"id": 2, "u32:3": 3, "u32:4": 10}]}]})"},
    {43, R"({"tables": [{"handler": 1, "objects": []}]})"},
    {23, R"({"tables": [{"handler": 0, "objects": [{"id": 1, "u32:7": 10, "u32:8": 1}]},
        {"handler": 2, "objects": [{"id": 1, "ip:1": "10.0.0.0", "ip:2": "255.255.255.0", "ip:9": "255.255.255.0"}]}]})"},
    {84, R"({"tables": [{"handler": 2, "objects": [{"id": 1, "str:10": "dhcp", "ip[]:11": ["10.0.0.100", "10.0.0.200"]}]}],
        "rules": [{"name": "byname", "path": [84, 2], "cmd": 4, "reply": {"u32:STD_ID": 1}}]})"},
    {28, R"({"tables": [{"handler": 0, "record": {"bool:1": false}, "objects": []}]})"},
    {15, R"({"tables": [{"handler": 1, "record": {"u32:4": 33554434}}]})"},
    {2, R"({"tables": [{"handler": 1, "record": {"u32:2": 33554434}}]})"},
    {14, R"({"tables": [{"handler": 2, "record": {"msg[]:10": [{"ip:1": "8.8.8.8"}]}},
        {"handler": 3, "objects": [{"id": 1, "str:1": "router.lan", "ip:5": "10.0.0.1"}]}]})"},
    {24, R"({"tables": [{"handler": 1, "record": {"str:12": "router"}}, {"handler": 24, "record": {"u32:5": 0}}]})"},
    {27, R"({"tables": [{"handler": 101, "objects": []},
        {"handler": 102, "ids": [1, 4294967294], "objects": [{"id": 4294967294, "str:STD_NAME": "default"}]},
        {"handler": 31, "record": {"bool:200": false}}]})"},
    {123, R"({"tables": [{"handler": 1, "record": {}}]})"},
    {153, R"({"tables": [{"handler": 2, "objects": []}]})"},
    {44, R"({"tables": [{"handler": 21, "objects": [
        {"id": 1, "bool:STD_DISABLED": true, "msg:261": {"ip:0xfeff20": "0.0.0.0", "u32:0xfeff25": 0}},
        {"id": 2, "msg:261": {"ip:0xfeff20": "10.5.0.0", "u32:0xfeff25": 16}, "msg:269": {"ip:0xfeff20": "10.0.0.254"}}]}]})"},
};

uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

class WiredRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFake(20, kNet);
    for (const Fake& f : kFakes) env.startFake(f.service, f.fixture);
    env.startBrisconf();
  }
  zl::message ask(uint32_t cmd, zl::message f = zl::message()) {
    f.set(SYS_USER, "admin");
    return env.command({166, 6}, cmd, f, 30000);
  }
  // Every stand-in's writes, one JSON line each, by service.
  std::string writes() {
    std::string out;
    std::vector<unsigned> services{20};
    for (const Fake& f : kFakes) services.push_back(f.service);
    for (unsigned s : services) {
      zl::message r = env.command({s}, faketable::CMD_FT_WRITES);
      if (const vector<zl::message>* log = r.find(zl::message_array_id(1)))
        for (zl::message e : *log) {
          zl::message req = e.get(zl::message_id(4), zl::message());
          req.remove(SYS_POLICY);
          req.remove(SYS_IDENTITY);
          e.set(zl::message_id(4), req);
          out += std::string(faketable::WriteLog::line(e).c_str()) + "\n";
        }
    }
    return out;
  }
  void golden(const std::string& name, const std::string& got) {
    std::string file = std::string(OMB_SOURCE_DIR) + "/services/brisconf/tests/golden/" + name;
    if (getenv("BRISCONF_GOLDEN_WRITE")) bristest::writeText(file, got);
    EXPECT_EQ(got, readText(file)) << "golden " << file;
  }
  // Waits until the stand-ins' write logs stop growing.
  std::string settledWrites() {
    std::string last = writes(), now;
    for (int i = 0; i < 3;) {
      waitFor([] { return false; }, 200);
      now = writes();
      i = now == last ? i + 1 : 0;
      last = now;
    }
    return now;
  }
  Env env;
};

zl::message fullSet() {
  zl::message s;
  s.set(zl::u32_id(2), 0u);
  s.set(zl::be32_id(3), ip("198.51.100.7"));
  s.set(zl::be32_id(10), ip("255.255.255.0"));
  s.set(zl::be32_id(4), ip("198.51.100.1"));
  s.set(zl::be32_id(5), ip("192.168.7.1"));
  s.set(zl::be32_id(11), ip("255.255.255.0"));
  s.set(zl::bool_id(6), true);
  s.set(zl::be32_id(12), 0u);
  s.set(zl::be32_id(13), 0u);
  s.set(zl::bool_id(9), true);
  s.set(zl::bool_id(31), true);
  s.set(zl::bool_id(40), true);
  s.set(zl::string_id(43), "correct horse battery");
  s.set(zl::bool_id(45), false);
  zl::message dns;
  dns.set(zl::be32_id(1), ip("1.1.1.1"));
  s.set(zl::message_array_id(19), vector<zl::message>{dns});
  s.set(zl::string_id(400), "edge");
  return s;
}

TEST_F(WiredRouter, SetWritesTheGoldenLog) {
  zl::message r = ask(CMD_GET);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(r.get(zl::be32_id(5), 0u), ip("10.0.0.1"));
  EXPECT_EQ(r.get(zl::u32_id(1), 0u), 1u);
  r = ask(CMD_SET, fullSet());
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
  r = ask(CMD_SET, fullSet());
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
    zl::message s = fullSet();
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
