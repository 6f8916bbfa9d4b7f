// The stand-ins' fixtures of a routed set-up mode's owners: the network
// service (20) and every other service the common modules write, with a
// router on ether1 (WAN) and a LAN bridge 10 of ether2 and ether3, and a
// radio with the wireless services for the boards that have one. Used by
// the mode tests and the set benchmark.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include "platform/qmsg/message.h"

namespace bristest {

inline uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}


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

// A board's radio: an access point's interface of the "wireless" package,
// for the [20,0] table before the bridge (id 10).
inline const char* kRadio5 = R"({"id": 5, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1, "raw:1001": "020000000005",
    "str:2003": "north", "u32:2004": 6, "u32:2074": 3, "u32:2221": 7, "u32:2274": 2, "u32:2002": 1,
    "bool:2030": true},
  )";

// The wireless services of the two radio packages: 88 ("wireless") and
// 138 ("wifi", whose entries offer modes 130 and 1 to radios aa01 and aa02).
inline const char* k88 = R"({"tables": [
  {"handler": 0, "objects": []},
  {"handler": 1, "objects": []},
  {"handler": 2, "objects": []},
  {"handler": 6, "objects": []},
  {"handler": 14, "objects": []},
  {"handler": 24, "record": {"bool:3": false}},
  {"handler": 155, "record": {"bool:1": false}},
  {"handler": 150, "objects": []},
  {"handler": 152, "objects": []},
  {"handler": 154, "objects": []},
  {"handler": 156, "objects": []}]})";
inline const char* k138 = R"({"tables": [
  {"handler": 10, "objects": [{"id": 1, "raw:46081": "aa01", "msg[]:46086": [{"u32:46087": 130}]},
                              {"id": 2, "raw:46081": "aa02", "msg[]:46086": [{"u32:46087": 1}]}]},
  {"handler": 1, "objects": []}, {"handler": 4, "objects": []}, {"handler": 8, "objects": []}]})";

// A set of mode 6 that changes every part of the router: static WAN
// address and gateway, LAN address and DHCP pool, masquerade, firewall,
// VPN, DNS servers and the identity.
inline zl::message routerSet() {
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

}  // namespace bristest
