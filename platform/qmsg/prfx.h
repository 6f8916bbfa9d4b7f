// Prfx: the bus's 28-byte address record: an IPv4 or IPv6 prefix with its
// routing table (VRF) and interface.
//
//   byte 0      prefix length in bits
//   byte 1      family (afi): 0 empty, 1 IPv4, 2 IPv6 (others kept as given)
//   bytes 2-3   VRF number, host order; above 1023 = unknown
//   bytes 4-7   zero
//   bytes 8-11  interface index, host order (0 = none)
//   bytes 12-27 address: IPv4 in 12-15 (network order), IPv6 in 12-27
//
// Message form (Prfx(const zl::message&) and msg()): u32 1 = afi, u32 2 =
// prefix length, be32 3 = IPv4 address, addr6 4 = IPv6 address, u32 5 = VRF,
// u32 6 = interface. Reading: afi 1 or 2 from field 1, or, without it, 1 when
// field 3 is present and 2 when field 4 is; the length defaults to the whole
// address (32 or 128) and is clamped to it; host bits beyond the length are
// cleared. A message with neither address gives the empty prefix.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/addr.h"
#include "core/string.h"
#include "platform/qmsg/message.h"

class ostream;

struct Prfx {
  enum : unsigned char { AFI_NONE = 0, AFI_IP = 1, AFI_IP6 = 2 };

  unsigned char b[28];

  Prfx() { memset(b, 0, sizeof b); }
  explicit Prfx(const zl::message& m);

  // Builders: address and length; the host bits are cleared.
  static Prfx ip4(uint32_t netOrderAddr, unsigned len, unsigned vrf = 0);
  static Prfx ip6(const IPAddr6& a, unsigned len, unsigned vrf = 0, unsigned iface = 0);

  zl::message msg() const;

  unsigned len() const { return b[0]; }
  unsigned afi() const { return b[1]; }
  bool empty() const { return b[1] == AFI_NONE; }
  unsigned vrf() const { return unsigned(b[2]) | unsigned(b[3]) << 8; }
  void setVrf(unsigned v) {
    b[2] = (unsigned char)(v & 0xff);
    b[3] = (unsigned char)(v >> 8);
  }
  unsigned iface() const;
  void setIface(unsigned i);
  // IPv4 address in network order (afi 1).
  uint32_t addr4() const;
  IPAddr6 addr6() const;
  const unsigned char* addrBytes() const { return b + 12; }
  // fe80::/10 of an IPv6 prefix.
  bool isLinkLocal() const;

  // True when `o` (its address) lies inside this prefix: same family and
  // VRF, and the first len() bits of the addresses agree. An interface set
  // here must match o's.
  bool contains(const Prfx& o) const;
  // The same test against raw address bytes of this prefix's family.
  bool containsRaw(const unsigned char* addr) const;

  bool operator==(const Prfx& o) const { return memcmp(b, o.b, sizeof b) == 0; }
  bool operator!=(const Prfx& o) const { return !(*this == o); }

  // "10.0.0.0/8", "fe80::1/128%3", "vrf 5 ..." ; "(none)" when empty.
  string str() const;
};

ostream& operator<<(ostream& os, const Prfx& p);
