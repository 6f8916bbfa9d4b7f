// Prefixes of every address family the bus carries, built from plain and
// socket addresses and packed into (and read back from) the flat fields of a
// bus message under a field list the caller chooses (PackSpec).
//
// The 28-byte Prfx record (platform/qmsg/prfx.h) as this library reads it:
//   byte 0      prefix length in bits
//   byte 1      afi (below); 0 = empty
//   bytes 2-3   VRF, host order; above 1023 = unknown
//   bytes 4-11  afi 3-6: the route distinguisher (platform/qmsg/rd.h);
//               others: 4-7 zero, 8-11 the interface (host order) when the
//               afi has one
//   bytes 12-27 address: IPv4 in 12-15 (network order, 16-27 zero), IPv6 in
//               12-27; afi 3: two 16-bit values in network order at 12 and
//               14; afi 6: one 32-bit value in host order at 12
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/prfx.h"

struct sockaddr;
class ostream;

typedef int vrf_t;
typedef unsigned iface_t;

enum afi_t : unsigned char {
  AFI_NONE = 0,
  AFI_IP = 1,
  AFI_IP6 = 2,
  AFI_L2VPN = 3,
  AFI_VPN4 = 4,
  AFI_VPN6 = 5,
  AFI_L2VPN_CISCO = 6,
  AFI_IPM = 7,
  AFI_IPM6 = 8,
  AFI_LINK = 9,
  AFI_L2VPN_LINK = 10,
  AFI_IP_OTHER = 11,
  AFI_IP6_OTHER = 12,
  AFI_OTHER = 13,
};

// Family membership of an afi (1-13; anything else belongs to none).
bool afiIsIp4(unsigned afi);
bool afiIsIp6(unsigned afi);
bool afiHasIface(unsigned afi);
bool afiHasRd(unsigned afi);

// One entry of a field list: what to pack (kind) under which message key
// (field). A list ends with an entry of kind 0.
struct PackSpec {
  uint32_t kind;
  uint32_t field;
};

enum PackKind : uint32_t {
  PK_END = 0,
  PK_ADDR4 = 1,       // be32: the IPv4 address
  PK_NETMASK = 2,     // be32: the netmask of the length
  PK_FIRST = 3,       // be32: the address ...
  PK_BROADCAST = 4,   // be32: ... and the broadcast address
  PK_ADDR6 = 5,       // addr6: the IPv6 address
  PK_LEN = 6,         // u32: the length (not the IPv4 family)
  PK_AFI = 7,         // u32: the afi (packed only)
  PK_HAS_VRF = 8,     // bool: VRF not 0; false also skips PK_VRF
  PK_VRF = 9,         // u32: the VRF, 0xFFFFFFFE when unknown
  PK_HAS_VRF_RAW = 10,  // bool: VRF not 0; false also skips PK_VRF_RAW
  PK_VRF_RAW = 11,    // u32: the VRF as stored
  PK_IFACE = 12,      // u32: the interface
  PK_PORT = 13,       // u32: the port (portPack/portUnpack)
  PK_RD_ADDR4 = 14,   // be32: the IPv4 administrator of the distinguisher
  PK_RD_AS = 15,      // u32: its AS number
  PK_RD_NUMBER = 16,  // u32: its assigned number
  PK_RD_TEXT = 17,    // string: the distinguisher as text
  PK_DEFAULT_AFI = 18,  // unpack only: `field` is the afi when nothing else fixes one
};

// The host program's knowledge of interfaces, asked for the scope id of
// link-local IPv6 addresses. The host sets `rproc` before it converts such
// an address; while it is null the scope ids and interfaces are 0.
struct RProc {
  // The interface that the scope id names in the VRF.
  virtual iface_t ifaceOfScope(vrf_t vrf, unsigned scope) = 0;
  // The IPv6 scope id of the interface.
  virtual unsigned scopeOfIface(iface_t iface) = 0;
};
extern RProc* rproc;

// Builders: every byte not named is zero.
Prfx prefix4(unsigned hostAddr, unsigned hostMask);
Prfx prefix4n(unsigned netAddr, unsigned netMask);
Prfx prefix6(const IPAddr6& a, unsigned char len, iface_t iface);
Prfx prefixLink(vrf_t vrf, unsigned value);
Prfx prefixL2vpnLink(unsigned value);
Prfx prefixL2vpn(unsigned a, unsigned b);
Prfx prefixL2vpnCisco(unsigned value);
// The prefix of an AF_INET or AF_INET6 socket address (a /32 or /128) and
// its port in host order; anything else gives an empty prefix and port 0.
Prfx prefixSockaddr(const sockaddr* sa, vrf_t vrf, unsigned* port = nullptr);

bool prefixGetAddr4(const Prfx& p, unsigned* hostAddr);
bool prefixGetAddr6(const Prfx& p, IPAddr6* out);
// Fills a sockaddr_in (afi 1, size >= 16: returns 16) or sockaddr_in6 (afi 2,
// size >= 28: returns 28); 0 for anything else.
unsigned prefixGetSockaddr(const Prfx& p, unsigned port, sockaddr* sa, unsigned size);
// The same for the address a socket binds or connects to: the scope id is
// asked for a link-local IPv6 address only.
unsigned prefixConnectSockaddr(const Prfx& p, unsigned port, sockaddr* sa, unsigned size);

// Message packing under a field list (see PackKind).
void prefixPack(const PackSpec* spec, zl::message* m, const Prfx& p);
Prfx prefixUnpack(const PackSpec* spec, const zl::message& m, Prfx defaults);
void portPack(const PackSpec* spec, zl::message* m, unsigned port);
unsigned portUnpack(const PackSpec* spec, const zl::message& m, unsigned port);
// True when m holds a field of any entry of kinds 1-17 with that kind's type.
bool prfxMsgHas(const zl::message& m, const PackSpec* spec);
// Removes those fields, except the ones of PK_VRF entries.
void prfxMsgRemove(zl::message* m, const PackSpec* spec);

// A bit string: `len` bits from `bytes`, the first bit the most significant
// bit of the first byte.
struct ConstBitKey {
  unsigned len;
  const unsigned char* bytes;
};
bool bitkeyEqual(const ConstBitKey& a, const ConstBitKey& b);
bool bitkeyLess(const ConstBitKey& a, const ConstBitKey& b);
// a is a prefix of b.
bool bitkeyContains(const ConstBitKey& a, const ConstBitKey& b);

// A set of afis as bits (bit n = afi n), printed as the names of its members
// joined by "&".
struct LoAFIMask {
  unsigned mask;
};
ostream& operator<<(ostream& os, const LoAFIMask& m);
