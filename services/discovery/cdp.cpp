/*
 * Builds and reads CDP frames. cdpCompose fills the fixed headers, appends the TLVs through
 * TlvWriter, which tracks the frame length, and only then stores the 802.3 length and the
 * checksum. cdpParse checks the lengths, the version and the checksum before it walks the TLVs,
 * and what it read before an error in the walk stays in the result.
 */
#include "services/discovery/cdp.h"

#include <string.h>

#include "platform/qmsg/checksum.h"
#include "services/discovery/bytes.h"

const MacAddr cdpMulticast = {{0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc}};

namespace {

const uint8_t llcSnap[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x00};

struct TlvWriter {
  uint8_t* out;
  unsigned len;  // frame bytes so far

  void add(uint16_t type, const void* value, unsigned n) {
    if (len + 4 + n > CDP_FRAME_MAX) return;
    putBe16(out + len, type);
    putBe16(out + len + 2, uint16_t(n + 4));
    if (n) memcpy(out + len + 4, value, n);
    len += 4 + n;
  }
  void add(uint16_t type, const string& s) { add(type, s.data(), s.size()); }
};

// The IPv4 address of an Addresses value (n bytes), 0 when none qualifies.
uint32_t firstIpv4(const uint8_t* v, unsigned n) {
  if (n < 4) return 0;
  uint32_t count = getBe32(v);
  unsigned pos = 4;
  for (uint32_t i = 0; i < count && n - pos >= 2; i++) {
    if (n - pos < 2) break;
    unsigned plen = v[pos + 1];
    if (n - pos < 2 + plen + 2) break;
    unsigned alen = getBe16(v + pos + 2 + plen);
    if (n - pos < 4 + plen + alen) break;
    if (plen == 1 && v[pos + 2] == 0xcc) {
      // An IPv4 entry of the wrong length ends the search with 0; later entries are not tried.
      if (alen != 4) return 0;
      uint32_t a;
      memcpy(&a, v + pos + 4 + plen, 4);
      return a;
    }
    pos += 4 + plen + alen;
  }
  return 0;
}

}  // namespace

uint16_t cdpChecksum(const uint8_t* p, unsigned len) {
  uint32_t s = zl::checksumPart(p, len & ~1u);
  if (len & 1) {
    uint8_t b = p[len - 1];
    uint8_t w[2] = {uint8_t(b < 0x80 ? 0x00 : 0xff), uint8_t(b < 0x80 ? b : b - 1)};
    s = zl::checksumPart(w, 2, s);
  }
  return zl::checksumFinish(s);
}

unsigned cdpCompose(const CdpAnnounce& a, uint8_t* out) {
  memcpy(out, cdpMulticast.b, 6);
  memcpy(out + 6, a.src.b, 6);
  memcpy(out + 14, llcSnap, 8);
  out[22] = 1;
  out[23] = 120;
  out[24] = out[25] = 0;
  TlvWriter w{out, 26};
  w.add(1, a.identity);
  if (a.ipv4) {
    // One address: count 1, then protocol type 1, length 1 and 0xcc, then address length 4; the
    // address fills bytes 9 to 12.
    uint8_t v[13] = {0, 0, 0, 1, 1, 1, 0xcc, 0, 4};
    memcpy(v + 9, &a.ipv4, 4);
    w.add(2, v, sizeof v);
  }
  w.add(3, a.portId);
  const uint8_t router[4] = {0, 0, 0, 1};
  w.add(4, router, 4);
  w.add(5, a.version);
  w.add(6, a.platform);
  // Both come last because they cover the finished TLVs; the checksum is taken while its own two
  // bytes are still zero.
  putBe16(out + 12, uint16_t(w.len - 14));
  putBe16(out + 24, cdpChecksum(out + 22, w.len - 22));
  return w.len;
}

CdpError cdpParse(const uint8_t* frame, unsigned len, CdpNeighbour& out) {
  out = CdpNeighbour();
  if (len < 14) return CdpError::LengthMismatch;
  unsigned l8023 = getBe16(frame + 12);
  if (len < l8023 + 14) return CdpError::LengthMismatch;
  // With at least 12 the frame reaches byte 26, so the reads of bytes 22 to 25 below stay inside
  // it.
  if (l8023 <= 11) return CdpError::TooSmall;
  unsigned end = 14 + l8023;
  if (frame[22] != 1 || cdpChecksum(frame + 22, end - 22) != 0) return CdpError::Ignored;
  memcpy(out.src.b, frame + 6, 6);
  out.ttl = frame[23];
  for (unsigned pos = 26; pos < end;) {
    if (end - pos < 4) return CdpError::IncompleteHeader;
    unsigned type = getBe16(frame + pos), n = getBe16(frame + pos + 2);
    // The length counts its 4-byte header, so a value below 4 would make the text length wrap, and
    // 0 would stop the walk from advancing.
    if (n <= 3) {
      out.shortTag = int(n);
      break;
    }
    if (n > end - pos) return CdpError::IncompleteData;
    const uint8_t* v = frame + pos + 4;
    string text(reinterpret_cast<const char*>(v), n - 4);
    switch (type) {
      case 1: out.identity = text; break;
      case 2: out.ipv4 = firstIpv4(v, n - 4); break;
      case 3: out.portId = text; break;
      case 5: out.version = text; break;
      case 6: out.platform = text; break;
      default: break;
    }
    pos += n;
  }
  return CdpError::None;
}
