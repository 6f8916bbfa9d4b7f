/*
 * Converts the packed record to and from its message form, prints it as text and tests whether one
 * prefix covers another. The builders start from a zeroed record and clear the host bits, so two
 * spellings of one prefix end up with the same bytes, as the bytewise operator== needs. Reading a
 * message goes through the same builders.
 */
#include "platform/qmsg/prfx.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "core/ostream.h"

namespace {

const zl::u32_id kAfi(1);
const zl::u32_id kLen(2);
const zl::be32_id kAddr4(3);
const zl::addr6_id kAddr6(4);
const zl::u32_id kVrf(5);
const zl::u32_id kIface(6);

// The 0 for other families makes containsRaw refuse them.
unsigned fullLen(unsigned afi) { return afi == Prfx::AFI_IP ? 32 : afi == Prfx::AFI_IP6 ? 128 : 0; }

// Clears the address bits beyond len.
void maskBytes(unsigned char* a, unsigned bytes, unsigned len) {
  for (unsigned i = 0; i < bytes; ++i) {
    // With len 20, bytes 0 and 1 stay, byte 2 starts at bit 16 and keeps its top four bits (mask
    // 0xf0), and byte 3 is cleared.
    unsigned bit = i * 8;
    if (bit >= len) a[i] = 0;
    else if (len - bit < 8) a[i] &= (unsigned char)(0xff << (8 - (len - bit)));
  }
}

bool prefixMatch(const unsigned char* a, const unsigned char* b, unsigned len) {
  unsigned full = len / 8;
  if (memcmp(a, b, full) != 0) return false;
  unsigned rest = len % 8;
  // Needed for full-length prefixes too: at 128 bits a[full] would lie past the address.
  if (!rest) return true;
  unsigned char m = (unsigned char)(0xff << (8 - rest));
  return (a[full] & m) == (b[full] & m);
}

}  // namespace

Prfx::Prfx(const zl::message& m) {
  memset(b, 0, sizeof b);
  unsigned afi = m.get(kAfi, 0u);
  // A missing or unknown family is inferred from the address present, IPv4 first when both are.
  if (afi != AFI_IP && afi != AFI_IP6) afi = m.has(kAddr4) ? AFI_IP : m.has(kAddr6) ? AFI_IP6 : 0;
  if (afi == AFI_IP && !m.has(kAddr4)) afi = 0;
  if (afi == AFI_IP6 && !m.has(kAddr6)) afi = 0;
  if (!afi) return;
  unsigned len = m.get(kLen, fullLen(afi));
  if (len > fullLen(afi)) len = fullLen(afi);
  if (afi == AFI_IP) {
    *this = ip4(m.get(kAddr4, 0u), len, m.get(kVrf, 0u));
    // Set after the assignment, which replaces the whole record; ip4 takes no interface.
    setIface(m.get(kIface, 0u));
  } else {
    *this = ip6(m.get(kAddr6, IPAddr6()), len, m.get(kVrf, 0u), m.get(kIface, 0u));
  }
}

Prfx Prfx::ip4(uint32_t netOrderAddr, unsigned len, unsigned vrf) {
  Prfx p;
  if (len > 32) len = 32;
  p.b[0] = (unsigned char)len;
  p.b[1] = AFI_IP;
  p.setVrf(vrf);
  memcpy(p.b + 12, &netOrderAddr, 4);
  maskBytes(p.b + 12, 4, len);
  return p;
}

Prfx Prfx::ip6(const IPAddr6& a, unsigned len, unsigned vrf, unsigned iface) {
  Prfx p;
  if (len > 128) len = 128;
  p.b[0] = (unsigned char)len;
  p.b[1] = AFI_IP6;
  p.setVrf(vrf);
  p.setIface(iface);
  memcpy(p.b + 12, a.b, 16);
  maskBytes(p.b + 12, 16, len);
  return p;
}

zl::message Prfx::msg() const {
  zl::message m;
  if (empty()) return m;
  m.set(kAfi, afi());
  m.set(kLen, len());
  // Another family goes out without an address, and so reads back as the empty prefix.
  if (afi() == AFI_IP) m.set(kAddr4, addr4());
  else if (afi() == AFI_IP6) m.set(kAddr6, addr6());
  if (vrf()) m.set(kVrf, vrf());
  if (iface()) m.set(kIface, iface());
  return m;
}

unsigned Prfx::iface() const {
  uint32_t v;
  memcpy(&v, b + 8, 4);
  return v;
}

void Prfx::setIface(unsigned i) {
  uint32_t v = i;
  memcpy(b + 8, &v, 4);
}

uint32_t Prfx::addr4() const {
  uint32_t v;
  memcpy(&v, b + 12, 4);
  return v;
}

IPAddr6 Prfx::addr6() const {
  IPAddr6 a;
  memcpy(a.b, b + 12, 16);
  return a;
}

// The mask keeps the top two bits of the second byte, so fe80 to febf match.
bool Prfx::isLinkLocal() const { return afi() == AFI_IP6 && b[12] == 0xfe && (b[13] & 0xc0) == 0x80; }

bool Prfx::containsRaw(const unsigned char* addr) const {
  unsigned full = fullLen(afi());
  if (!full) return false;
  // The length byte can hold up to 255, so it is capped to keep the comparison inside the address.
  return prefixMatch(b + 12, addr, len() > full ? full : len());
}

bool Prfx::contains(const Prfx& o) const {
  if (empty() || afi() != o.afi() || vrf() != o.vrf()) return false;
  if (iface() && iface() != o.iface()) return false;
  if (o.len() < len()) return false;
  return containsRaw(o.b + 12);
}

string Prfx::str() const {
  if (empty()) return string("(none)");
  char buf[96];
  char a[INET6_ADDRSTRLEN];
  if (afi() == AFI_IP) inet_ntop(AF_INET, b + 12, a, sizeof a);
  else if (afi() == AFI_IP6) inet_ntop(AF_INET6, b + 12, a, sizeof a);
  else snprintf(a, sizeof a, "afi%u", afi());
  int n = snprintf(buf, sizeof buf, "%s/%u", a, len());
  // n is the offset of the terminator, so each part continues the text before it.
  if (iface() && n > 0) n += snprintf(buf + n, sizeof buf - n, "%%%u", iface());
  if (vrf() && n > 0) snprintf(buf + n, sizeof buf - n, " vrf %u", vrf());
  return string(buf);
}

ostream& operator<<(ostream& os, const Prfx& p) { return os << p.str(); }
