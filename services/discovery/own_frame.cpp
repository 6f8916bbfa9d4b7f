/*
 * Builds a broadcast UDP datagram with its headers by hand and locates the payload in a received
 * one. A parsed OwnFrame points into the caller's buffer, so it is valid only as long as that
 * buffer.
 */
#include "services/discovery/own_frame.h"

#include <string.h>

#include "platform/qmsg/checksum.h"
#include "services/discovery/bytes.h"
#include "services/discovery/own_proto.h"

unsigned ownBuildFrame(const uint8_t* payload, unsigned n, uint32_t src, bool ethernet,
                       const MacAddr& mac, uint8_t* out) {
  if (n > OWN_MAX_PAYLOAD) n = OWN_MAX_PAYLOAD;
  unsigned off = 0;
  if (ethernet) {
    memset(out, 0xff, 6);
    memcpy(out + 6, mac.b, 6);
    putBe16(out + 12, 0x0800);
    off = 14;
  }
  uint8_t* ip = out + off;
  memset(ip, 0, 28);
  ip[0] = 0x45;
  putBe16(ip + 2, uint16_t(n + 28));
  ip[8] = 64;
  ip[9] = 17;
  memcpy(ip + 12, &src, 4);
  memset(ip + 16, 0xff, 4);
  // Summed while its own field is still zero from the memset, and after the other header fields
  // are final.
  putBe16(ip + 10, zl::checksumFinish(zl::checksumPart(ip, 20)));
  putBe16(ip + 20, OWN_PORT);
  putBe16(ip + 22, OWN_PORT);
  putBe16(ip + 24, uint16_t(n + 8));
  memcpy(ip + 28, payload, n);
  putBe16(ip + 26, zl::checksumUdp(ip, n + 28));
  return off + n + 28;
}

OwnFrameError ownReadFrame(const uint8_t* frame, unsigned len, bool ethernet, OwnFrame& out) {
  out = OwnFrame();
  const uint8_t* ip = frame;
  if (ethernet) {
    if (len < 14) return OwnFrameError::NoIpHeader;
    memcpy(out.srcMac.b, frame + 6, 6);
    ip += 14;
    len -= 14;
  }
  if (len < 20) return OwnFrameError::NoIpHeader;
  unsigned total = getBe16(ip + 2), ihl = unsigned(ip[0] & 0x0f) * 4;
  // A total below len is accepted, since short Ethernet frames carry padding after the datagram.
  if (total > len || ihl < 20) return OwnFrameError::BadIpHeader;
  // Signed, so that a total smaller than the headers does not wrap. With a 20-byte header, 28
  // fails and 29 leaves one byte of payload.
  if (int(total) - int(ihl) - 8 <= 0) return OwnFrameError::TooShort;
  memcpy(&out.srcIp, ip + 12, 4);
  out.payload = ip + ihl + 8;
  out.len = total - ihl - 8;
  return OwnFrameError::None;
}
