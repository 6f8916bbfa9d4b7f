// The 42 mirrors of the quick-setup process, in the order they are bound:
// mirror k of the table (k from 0) becomes handler 1024 + k. The last nine
// depend on the wireless package variant: "wifi" binds [138,10] and [138,8]
// (as 1057 and 1058), "wireless" the seven [88,...] mirrors (1057 to 1063);
// the other variant's mirrors stay unbound.
#pragma once

#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

enum class Variant { Wireless, Wifi };

// "wifi" only when "wireless" is not installed and "wifi" is.
Variant chooseVariant();

class Mirrors {
 public:
  enum : unsigned {
    IFACES = 0,      // [20,0], types 1, 12, 35, 58, 62, 68
    TYPE61 = 1,      // [20,0], type 61
    PPPOE = 4,       // [20,0], type 18
    ADDRESSES = 7,   // [20,1], static addresses of mirrored interfaces
    DHCP_LEASES = 8, // [44,21], static entries
    ROUTES = 8,      // the same mirror: the static default routes
    LISTS = 2,       // [20,90]
    LIST_MEMBERS = 3,  // [20,91]
    BRIDGE_PORTS = 5,  // [16,2]
    RULES31 = 6,     // [20,31]
    DHCP_CLIENTS = 10,  // [43,1]
    DHCP_SERVERS = 11,  // [23,0]
    DHCP_NETWORKS = 12, // [23,2]
    DHCP_LEASES_23 = 13, // [23,1]
    POOLS = 14,      // [84,2]
    NAT = 15,        // [20,5]
    PAIR_SETTINGS = 16, // [28,0] settings
    PAIR_ENTRIES = 17,  // [28,0] entries
    FILTER = 18,     // [20,3]
    SETTINGS15 = 19, // [15,1]
    SETTINGS2 = 20,  // [2,1]
    SETTINGS20 = 21, // [20,17]
    DNS_SETTINGS = 22,  // [14,2]
    DNS_STATIC = 23, // [14,3]
    SYSTEM = 26,     // [24,1]
    PPP_SECRETS = 27,   // [27,101]
    PPP_PROFILES = 28,  // [27,102]
    L2TP = 29,       // [27,31]
    SETTINGS123 = 30,   // [123,1]
    UPGRADE = 31,    // [24,24]
    SERVICE153 = 32, // [153,2]
    LTE_TABLE = 24,  // [20,102]
    LTE_SETTINGS = 25,  // [20,107]
    COMMON = 33,     // mirrors bound in every variant: 0 .. COMMON-1
    WIFI_FIRST = 33, // [138,10], [138,8]
    WIFI_RADIOS = 33,
    WIRELESS_FIRST = 35,  // the seven [88,...]
    CLIENT_ENTRIES = 36,  // [88,2]
    WIFI_ENTRIES = 34,    // [138,8], the "wifi" package's client entries
    PROFILES = 35,        // [88,14], security profiles
    SETTINGS88 = 37,      // [88,24]
    SETTINGS155 = 38,     // [88,155]
    BAND_CONFIGS = 39,    // [88,152]
    BAND_SECURITY = 40,   // [88,150]
    PROVISIONING = 41,    // [88,154]
    WAN_TARGETS = 9,      // [20,9]
    COUNT = 42,
  };

  Mirrors();
  ~Mirrors();
  Mirrors(const Mirrors&) = delete;
  Mirrors& operator=(const Mirrors&) = delete;

  // Sets templates and filters and binds the common mirrors, then the
  // variant's.
  void bindAll(Variant v);

  ObjMap& table(unsigned index);
  ObjHolder& single(unsigned index);
  ObjMirror& at(unsigned index) { return *all_[index]; }
  bool isTable(unsigned index) const;
  const vector<unsigned>& pathOf(unsigned index) const;

 private:
  ObjMirror* all_[COUNT];
};

}  // namespace brisconf
