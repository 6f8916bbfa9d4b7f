// What the discovery program reads from the network service, as zcon
// arguments for a stand-in of service 20 that keeps records and tables
// (faketable with services/discovery/tests/fixtures/net20.json): an
// interface of [20,0] and the settings of [20,17].
// Also the MAC of an interface of the test's own namespace, which the
// interface entry carries.
#pragma once

#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace discfeed {

// The MAC of an interface of this namespace (sysfs shows the host's).
inline std::vector<uint8_t> macOf(const char* ifname) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint8_t> mac;
  if (s >= 0 && ioctl(s, SIOCGIFHWADDR, &ifr) == 0)
    mac.assign(reinterpret_cast<uint8_t*>(ifr.ifr_hwaddr.sa_data), reinterpret_cast<uint8_t*>(ifr.ifr_hwaddr.sa_data) + 6);
  if (s >= 0) close(s);
  return mac;
}

// As hex without separators ("0211..."), or with colons.
inline std::string macHex(const char* ifname, bool colons = false) {
  std::string text;
  char b[4];
  for (uint8_t c : macOf(ifname)) {
    if (colons && !text.empty()) text += ':';
    snprintf(b, sizeof b, "%02x", c);
    text += b;
  }
  return text;
}

// [20,0] addobj: kernel interface `kname` (index `kindex`) listed as `name`;
// kind 1 and the flags 0x80440 make a running Ethernet interface, in
// interface list 0.
inline std::vector<std::string> interfaceAdd(const std::string& name, const std::string& kname, unsigned kindex,
                                             const std::string& mac, unsigned kind = 1, unsigned flags = 0x80440) {
  return {"20,0",
          "addobj",
          "u32:0x10001=" + std::to_string(kind),
          "u32:0x10003=" + std::to_string(flags),
          "str:0x10006=" + name,
          "str:0x10005=" + kname,
          "u32:0x10004=" + std::to_string(kindex),
          "raw:1001=" + mac,
          "u32[]:0x1003c=1,0,0,0,0,0,0,0"};
}

// [20,17] set: discovery on interface list 0 with the protocol mask
// `protocols` (1 CDP, 2 LLDP, 4 the router's own) and `mode`; 54 is the
// voice VLAN, none.
inline std::vector<std::string> settingsSet(unsigned protocols = 7, unsigned mode = 0) {
  return {"20,17", "set", "u32:53=0", "u32:55=" + std::to_string(protocols), "u32:56=" + std::to_string(mode),
          "u32:54=0xffffffff"};
}

}  // namespace discfeed
