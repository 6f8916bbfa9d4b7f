/*
 * Builds complete announcement frames byte by byte in buffers the caller provides at their fixed
 * sizes. Each function zeroes its buffer first and then writes just the fields that are not zero,
 * so that memset has to stay ahead of the rest. Nothing is sent from here, and no state is kept.
 */
#include "services/vrrp/announce.h"

#include <string.h>

#include "platform/qmsg/checksum.h"

namespace vrrp {

void garpFrame(const MacAddr& mac, unsigned addr, unsigned char out[kGarpLen]) {
  memset(out, 0, kGarpLen);
  memset(out, 0xff, 6);
  memcpy(out + 6, mac.b, 6);
  out[12] = 0x08, out[13] = 0x06;
  unsigned char* a = out + 14;
  a[1] = 1;                 // hardware type Ethernet
  a[2] = 0x08, a[3] = 0x00;  // protocol IPv4
  a[4] = 6, a[5] = 4;
  a[7] = 1;  // request
  memcpy(a + 8, mac.b, 6);
  // Sender and target address are the same, which makes the request gratuitous. The target
  // hardware address at a + 18 stays zero.
  memcpy(a + 14, &addr, 4);
  memcpy(a + 24, &addr, 4);
}

void unsolicitedNa(const MacAddr& mac, const IPAddr6& target, unsigned char out[kNaLen]) {
  static const unsigned char allNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const unsigned icmpLen = 32;
  memset(out, 0, kNaLen);
  out[0] = 0x33, out[1] = 0x33, out[5] = 1;
  memcpy(out + 6, mac.b, 6);
  out[12] = 0x86, out[13] = 0xdd;
  unsigned char* ip = out + 14;
  ip[0] = 0x60;
  ip[5] = (unsigned char)icmpLen;
  ip[6] = 58;
  ip[7] = 255;
  memcpy(ip + 8, target.b, 16);
  memcpy(ip + 24, allNodes, 16);
  unsigned char* icmp = ip + 40;
  icmp[0] = 136;
  icmp[4] = 0xa0;  // router, override
  memcpy(icmp + 8, target.b, 16);
  icmp[24] = 2;  // target link-layer address option, 8 bytes
  icmp[25] = 1;
  memcpy(icmp + 26, mac.b, 6);
  unsigned char pseudo[40] = {};
  memcpy(pseudo, ip + 8, 32);
  pseudo[35] = (unsigned char)icmpLen;
  pseudo[39] = 58;
  // The checksum field is still zero at this point, as the sum requires, so every other ICMPv6
  // byte has to be written before it.
  unsigned sum = zl::checksumFinish(zl::checksumPart(icmp, icmpLen, zl::checksumPart(pseudo, 40, 0)));
  icmp[2] = (unsigned char)(sum >> 8);
  icmp[3] = (unsigned char)sum;
}

}  // namespace vrrp
