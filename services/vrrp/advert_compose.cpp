// Building advertisement frames: prefix, Ethernet, IPv4 (with AH) or IPv6
// header, then the version 2 or 3 message.
#include <string.h>

#include "platform/qcrypt/hmac.h"
#include "platform/qmsg/checksum.h"
#include "services/vrrp/advert.h"

namespace vrrp {

namespace {

const unsigned char kMac4[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12};
const unsigned char kMac6[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x12};

void put16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

void put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// Prefix and Ethernet header: 18 bytes.
void putLinkHeader(const AdvertParams& p, bool six, unsigned char* f) {
  uint32_t idx = uint32_t(p.devIndex);
  memcpy(f, &idx, 4);
  memcpy(f + 4, six ? kMac6 : kMac4, 6);
  memcpy(f + 10, p.mac.b, 6);
  put16(f + 16, six ? 0x86dd : 0x0800);
}

// Tests the prefix fe80::/10: febf:: passes (0xbf & 0xc0 = 0x80), fec0:: does not.
bool isLinkLocal(const IPAddr6& a) { return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80; }

void composeV4(const AdvertParams& p, unsigned priority, uint32_t ahSeq, vector<unsigned char>& frame) {
  size_t n = p.vaddrs.size() < kMaxAddrs ? p.vaddrs.size() : kMaxAddrs;
  bool ah = p.version == 2 && p.auth == 2;
  // Version 2 always ends in 8 bytes of authentication data, left zero unless a simple password is
  // used. With AH and two addresses the message is 24 bytes, the packet 20 + 24 + 24 = 68 and the
  // frame 86.
  size_t msgLen = p.version == 2 ? 16 + 4 * n : 8 + 4 * n;
  size_t ipLen = 20 + (ah ? kAhLen : 0) + msgLen;
  // The caller has emptied the frame, so resize zeroes every byte. Fields not written below, and
  // the checksum fields while they are summed, rely on that.
  frame.resize(18 + ipLen, 0);
  unsigned char* f = frame.data();
  putLinkHeader(p, false, f);
  unsigned char* ip = f + 18;
  ip[0] = 0x45;
  put16(ip + 2, unsigned(ipLen));
  put16(ip + 4, 4660);
  ip[8] = 255;
  ip[9] = (unsigned char)(ah ? kProtoAh : kProtoVrrp);
  memcpy(ip + 12, &p.primary, 4);
  uint32_t group = kGroup4;
  memcpy(ip + 16, &group, 4);
  // Comes after the other header fields, as the sum covers them all.
  put16(ip + 10, zl::checksumFinish(zl::checksumPart(ip, 20, 0)));

  unsigned char* m = ip + 20 + (ah ? kAhLen : 0);
  m[0] = p.version == 2 ? 0x21 : 0x31;
  m[1] = (unsigned char)p.vrid;
  m[2] = (unsigned char)priority;
  m[3] = (unsigned char)n;
  for (size_t i = 0; i < n; ++i) memcpy(m + 8 + 4 * i, &p.vaddrs[i], 4);
  if (p.version == 2) {
    m[4] = (unsigned char)p.auth;
    m[5] = (unsigned char)v2IntervalByte(p.interval);
    // Only the first 8 bytes of the key fit, and they must be in place before the checksum is
    // taken.
    if (p.auth == 1) memcpy(m + 8 + 4 * n, p.key, 8);
    put16(m + 6, zl::checksumFinish(zl::checksumPart(m, msgLen, 0)));
  } else {
    put16(m + 4, v3IntervalField(p.interval));
    // Version 3 also sums a pseudo header: source, destination, a zero byte, the protocol and the
    // message length.
    unsigned char pseudo[12] = {};
    memcpy(pseudo, ip + 12, 8);
    pseudo[9] = (unsigned char)kProtoVrrp;
    put16(pseudo + 10, unsigned(msgLen));
    put16(m + 6, zl::checksumFinish(zl::checksumPart(m, msgLen, zl::checksumPart(pseudo, 12, 0))));
  }

  // Done last, since the ICV covers the finished message with its checksum.
  if (ah) {
    unsigned char* a = ip + 20;
    a[0] = (unsigned char)kProtoVrrp;
    // AH length in 32-bit words minus 2: 24 / 4 - 2 = 4.
    a[1] = 4;
    memcpy(a + 4, &p.primary, 4);
    put32(a + 8, ahSeq);
    ahIcv(p.key, ip, 20, ipLen, IcvForm::Covered, a + 12);
  }
}

void composeV6(const AdvertParams& p, unsigned priority, vector<unsigned char>& frame) {
  size_t n = p.vaddrs6.size() < kMaxAddrs ? p.vaddrs6.size() : kMaxAddrs;
  size_t msgLen = 8 + 16 * n;
  // 58 is the 18-byte link header plus the 40-byte IPv6 header.
  frame.resize(58 + msgLen, 0);
  unsigned char* f = frame.data();
  putLinkHeader(p, true, f);
  unsigned char* ip = f + 18;
  ip[0] = 0x60;
  put16(ip + 4, unsigned(msgLen));
  ip[6] = (unsigned char)kProtoVrrp;
  ip[7] = 255;
  memcpy(ip + 8, p.source6.b, 16);
  memcpy(ip + 24, kGroup6.b, 16);

  unsigned char* m = ip + 40;
  m[0] = 0x31;
  m[1] = (unsigned char)p.vrid;
  m[2] = (unsigned char)priority;
  m[3] = (unsigned char)n;
  put16(m + 4, v3IntervalField(p.interval));
  // Link-local addresses first, then the others, each in stored order.
  size_t k = 0;
  // Numeric order would put 2001:db8::1 before fe80::1, hence two passes. Beyond 255 addresses,
  // the link-local ones get their places first.
  for (int pass = 0; pass < 2; ++pass)
    for (const IPAddr6& a : p.vaddrs6)
      if (isLinkLocal(a) == (pass == 0) && k < n) memcpy(m + 8 + 16 * k++, a.b, 16);
  unsigned char pseudo[40] = {};
  memcpy(pseudo, ip + 8, 32);
  put32(pseudo + 32, uint32_t(msgLen));
  pseudo[39] = (unsigned char)kProtoVrrp;
  put16(m + 6, zl::checksumFinish(zl::checksumPart(m, msgLen, zl::checksumPart(pseudo, 40, 0))));
}

}  // namespace

const IPAddr6 kGroup6 = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12}};

unsigned v2IntervalByte(unsigned interval) {
  // 250 gives 2. Both 50 and 25600 give 0 in 8 bits and are sent as 1.
  unsigned v = (interval / 100) & 0xff;
  return v ? v : 1;
}

unsigned v3IntervalField(unsigned interval) { return interval > 4095 ? 4095 : interval; }

bool composeAdvert(const AdvertParams& p, unsigned priority, uint32_t ahSeq, vector<unsigned char>& frame) {
  // Besides emptying the result for a refusal, this makes the later resize fill with zeros. An
  // IPv4 instance without addresses is still sent, with a count of 0.
  frame.clear();
  if (p.ipv6) {
    if (p.vaddrs6.empty()) return false;
    composeV6(p, priority, frame);
  } else {
    composeV4(p, priority, ahSeq, frame);
  }
  return true;
}

void ahIcv(const unsigned char key[16], const unsigned char* ip, size_t hdrLen, size_t len, IcvForm form,
           unsigned char icv[12]) {
  // Works on a copy, so the packet keeps its real header fields.
  vector<unsigned char> copy(ip, ip + len);
  unsigned char* c = copy.data();
  c[1] = 0;                  // TOS
  c[6] = c[7] = 0;           // flags, fragment offset
  c[10] = c[11] = 0;         // checksum
  if (form == IcvForm::Zeroed) {
    c[4] = c[5] = 0;  // identification
    c[8] = 0;         // TTL
  }
  // The ICV sits 12 bytes into the AH header and counts as zero, so sender and receiver hash the
  // same bytes.
  memset(c + hdrLen + 12, 0, 12);
  qcrypt::HMAC mac(qcrypt::HASH_MD5, key, 16);
  unsigned char out[16] = {};
  mac.update(c, len);
  mac.final(out);
  // HMAC-MD5 yields 16 bytes, of which the first 12 are used.
  memcpy(icv, out, 12);
}

}  // namespace vrrp
