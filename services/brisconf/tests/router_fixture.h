// The stand-ins of a routed set-up mode's owners for the mode tests that
// start the program: the network service (20) and every other service the
// common modules write, with a router on ether1 (WAN) and a LAN bridge 10
// of ether2 and ether3.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "platform/faketable/write_log.h"
#include "services/brisconf/tests/brisconf_env.h"

namespace bristest {

inline const char* kNet = R"({"tables": [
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
inline const Fake kFakes[] = {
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

inline uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// One program with the stand-ins; start(net) replaces the network
// service's fixture.
class RouterFixture : public ::testing::Test {
 protected:
  void start(const char* net = nullptr) {
    env.setUp();
    env.startFake(20, net ? net : kNet);
    for (const Fake& f : kFakes) env.startFake(f.service, f.fixture);
    env.startBrisconf();
  }
  zl::message ask(uint32_t cmd, zl::message f = zl::message(), unsigned mode = 6) {
    f.set(SYS_USER, "admin");
    return env.command({166, mode}, cmd, f, 30000);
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


}  // namespace bristest
