// Test helpers that build packet-log records and the packets inside them.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace pktrec {

using Bytes = std::vector<unsigned char>;

inline void put16(Bytes& b, size_t at, unsigned v) {
  b[at] = (unsigned char)(v >> 8);
  b[at + 1] = (unsigned char)v;
}
inline void put32le(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
inline void putIp4(Bytes& b, size_t at, const char* a) { inet_pton(AF_INET, a, &b[at]); }
inline void putIp6(Bytes& b, size_t at, const char* a) { inet_pton(AF_INET6, a, &b[at]); }

// Transport headers.
inline Bytes tcp(unsigned sport, unsigned dport, unsigned flags, size_t len = 20) {
  Bytes h(len);
  put16(h, 0, sport);
  put16(h, 2, dport);
  h[12] = (unsigned char)((len / 4) << 4);
  h[13] = (unsigned char)flags;
  return h;
}
inline Bytes udp(unsigned sport, unsigned dport, size_t payload = 0) {
  Bytes h(8 + payload);
  put16(h, 0, sport);
  put16(h, 2, dport);
  put16(h, 4, unsigned(8 + payload));
  return h;
}
inline Bytes icmp(unsigned type, unsigned code, size_t payload = 0) {
  Bytes h(8 + payload);
  h[0] = (unsigned char)type;
  h[1] = (unsigned char)code;
  return h;
}

// An IPv4 packet around `l4`; fragOff in 8-byte units.
inline Bytes ipv4(const char* src, const char* dst, unsigned proto, const Bytes& l4, unsigned fragOff = 0,
                  unsigned ihl = 5) {
  size_t hl = ihl * 4 < 20 ? 20 : ihl * 4;
  Bytes p(hl);
  p[0] = (unsigned char)(0x40 | ihl);
  put16(p, 2, unsigned(hl + l4.size()));
  put16(p, 6, fragOff & 0x1fff);
  p[8] = 64;
  p[9] = (unsigned char)proto;
  putIp4(p, 12, src);
  putIp4(p, 16, dst);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// An IPv6 packet; `ext` are extension headers already chained, `first` the
// next-header value of the fixed header.
inline Bytes ipv6(const char* src, const char* dst, unsigned first, const Bytes& rest) {
  Bytes p(40);
  p[0] = 0x60;
  put16(p, 4, unsigned(rest.size()));
  p[6] = (unsigned char)first;
  p[7] = 64;
  putIp6(p, 8, src);
  putIp6(p, 24, dst);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

inline Bytes ether(const unsigned char dst[6], const unsigned char src[6], std::initializer_list<unsigned> types,
                   const Bytes& payload) {
  Bytes f;
  for (int i = 0; i < 6; ++i) f.push_back(dst[i]);
  for (int i = 0; i < 6; ++i) f.push_back(src[i]);
  for (unsigned t : types) {
    f.push_back((unsigned char)(t >> 8));
    f.push_back((unsigned char)t);
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The record header fields.
struct Header {
  uint32_t in = 0, out = 0, prio = 0;
  std::string prefix;
  unsigned char kind = 1;
  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  int32_t inPort = -1, outPort = -1;
  uint32_t markWord = 0, state = 0, connMark = 0;
  bool nat = false;
  const char *s1 = nullptr, *s2 = nullptr, *d1 = nullptr, *d2 = nullptr;
  unsigned ps1 = 0, ps2 = 0, pd1 = 0, pd2 = 0;
};

inline Bytes record(const Header& h, const Bytes& pkt) {
  Bytes r(164);
  put32le(r, 0, uint32_t(164 + pkt.size()));
  put32le(r, 16, h.in);
  put32le(r, 20, h.out);
  put32le(r, 24, h.prio);
  memcpy(&r[28], h.prefix.data(), h.prefix.size() < 32 ? h.prefix.size() : 32);
  r[60] = h.kind;
  memcpy(&r[61], h.mac, 6);
  memcpy(&r[68], &h.inPort, 4);
  memcpy(&r[72], &h.outPort, 4);
  put32le(r, 76, h.markWord);
  put32le(r, 80, h.state);
  r[84] = h.nat ? 1 : 0;
  if (h.s2) putIp4(r, 88, h.s2);
  if (h.s1) putIp4(r, 104, h.s1);
  if (h.d2) putIp4(r, 120, h.d2);
  if (h.d1) putIp4(r, 136, h.d1);
  put16(r, 152, h.ps1);
  put16(r, 154, h.ps2);
  put16(r, 156, h.pd1);
  put16(r, 158, h.pd2);
  put32le(r, 160, h.connMark);
  r.insert(r.end(), pkt.begin(), pkt.end());
  return r;
}

}  // namespace pktrec
