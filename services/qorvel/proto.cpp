#include "services/qorvel/proto.h"

#include <string.h>

#include "platform/qcrypt/digest.h"

namespace qorvel {

uint32_t getLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t getLe16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
void putLe32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}
void putLe16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

uint32_t encodeSpeed(uint64_t bps) {
  if (bps <= 0x7fffffffu) return uint32_t(bps);
  return uint32_t(bps >> 16) | 0x80000000u;
}
uint64_t decodeSpeed(uint32_t w) { return (w & 0x80000000u) ? uint64_t(w & 0x7fffffffu) << 16 : w; }
uint32_t encodeMarkerBytes(uint64_t b) {
  if (b <= 0x7fffffffu) return uint32_t(b);
  uint64_t v = b >> 10;
  if (v > 0x7fffffffu) v = 0x7fffffffu;
  return uint32_t(v) | 0x80000000u;
}
uint64_t decodeMarkerBytes(uint32_t w) { return (w & 0x80000000u) ? uint64_t(w & 0x7fffffffu) << 10 : w; }

bool parseTestCommand(const unsigned char* cmd, TestRequest* out) {
  uint32_t ctl = getLe32(cmd);
  if ((ctl & CTL_MUST_BE_ZERO) != 0 || (ctl & CTL_MUST_BE_ZERO_LOW) != 0) return false;
  uint32_t dir = (ctl >> 8) & 0xf;
  if (dir < 1 || dir > 3) return false;
  uint16_t mn = getLe16(cmd + 4);
  uint16_t mx = getLe16(cmd + 6);
  if (mx == 0) mx = mn;
  if (mn < MIN_PACKET || mx < MIN_PACKET || mn > mx) return false;
  TestRequest r;
  r.tcp = (ctl & CTL_TCP) != 0;
  r.direction = dir << 8;
  r.random = (ctl & CTL_ZERO_PAYLOAD) == 0;
  r.connections = ctl >> 24;
  if (r.connections == 0) r.connections = 1;
  r.minSize = mn;
  r.maxSize = mx;
  r.txSpeed = decodeSpeed(getLe32(cmd + 8));
  r.peerSpeed = decodeSpeed(getLe32(cmd + 12));
  *out = r;
  return true;
}

void buildTestCommand(const ClientCommand& c, unsigned char* out) {
  uint32_t dir = c.direction == uint32_t(DIR_RECV) ? 2u : c.direction == uint32_t(DIR_SEND) ? 1u : 3u;
  uint32_t ctl = (c.tcp ? uint32_t(CTL_TCP) : 0u) | dir << 8;
  if (!c.random) ctl |= CTL_ZERO_PAYLOAD;
  if (c.connections >= 2) ctl |= (c.connections & 0xff) << 24;
  putLe32(out, ctl);
  putLe16(out + 4, c.remoteMin);
  putLe16(out + 6, c.remoteMin == c.remoteMax ? 0 : c.remoteMax);
  putLe32(out + 8, encodeSpeed(c.remoteSpeed));
  putLe32(out + 12, encodeSpeed(c.localSpeed));
}

void buildRelatedCommand(uint16_t id, unsigned char* out) {
  memset(out, 0, COMMAND_SIZE);
  putLe32(out, uint32_t(id) | CTL_RELATED);
}

void md5Answer(const string& user, const string& password, const unsigned char* challenge, unsigned char* out) {
  qcrypt::MD5 d1;
  d1.update(password.data(), password.size());
  d1.update(challenge, MD5_CHALLENGE_SIZE);
  unsigned char h1[16];
  d1.final(h1);
  qcrypt::MD5 d2;
  d2.update(password.data(), password.size());
  d2.update(h1, sizeof h1);
  d2.final(out);
  memset(h1, 0, sizeof h1);
  memset(out + 16, 0, 32);
  memcpy(out + 16, user.data(), user.size() < 32 ? user.size() : 32);
}

void buildMarker(unsigned cpu, uint32_t sequence, uint64_t bytes, unsigned char* out) {
  out[0] = 7;
  out[1] = cpu > 127 ? 0 : (unsigned char)(0x80 | cpu);
  out[2] = 0;
  out[3] = 0;
  putLe32(out + 4, sequence);
  putLe32(out + 8, encodeMarkerBytes(bytes));
}

Marker parseMarker(const unsigned char* p) {
  Marker m;
  m.cpu = p[1];
  m.sequence = getLe32(p + 4);
  m.bytes = decodeMarkerBytes(getLe32(p + 8));
  return m;
}

bool frameEcsrp(const vector<unsigned char>& body, vector<unsigned char>& out) {
  if (body.size() < 2 || body.size() > 255) return false;
  out.push_back((unsigned char)body.size());
  out.insert(out.end(), body.begin(), body.end());
  return true;
}

int readEcsrp(const unsigned char* buf, size_t n, vector<unsigned char>* body, size_t* used) {
  if (n < 1) return 0;
  size_t len = buf[0];
  if (len < 2) return -1;
  if (n < 1 + len) return 0;
  *body = vector<unsigned char>(buf + 1, buf + 1 + len);
  *used = 1 + len;
  return 1;
}

bool udpBaseValid(uint32_t base) {
  // Ids reach 10000: the highest port is base + 16 + 512 * 39 = base + 19984,
  // plus the low byte of an id (at most 254 above it here) and the second
  // port 256 above that.
  return base >= 1024 && uint64_t(base) + 19984 + 256 + 254 <= 65535;
}

}  // namespace qorvel
