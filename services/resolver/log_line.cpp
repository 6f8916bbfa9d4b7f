/*
 * Formats log text piece by piece into the line's fixed buffer. The formatters all end in add(),
 * which copies while there is room and falls back to addSlow() when there is not; flush() passes
 * the held bytes to the stream and empties the buffer. Each returns the line itself, so calls
 * chain and the text comes out in call order.
 */
#include "services/resolver/log_line.h"

#include <string.h>

#include "core/string.h"
#include "services/resolver/dns_name.h"
#include "services/resolver/dns_record.h"
#include "services/resolver/request.h"
#include "services/resolver/server_sockets.h"

namespace {

// The table is indexed by type number, so its order must follow DnsType from NONE (0) to TXT (16).
// Null sends type() to the slower typeName().
const char* knownTypeName(uint16_t t) {
  static const char* const low[] = {"NONE", "A",    "NS",  "MD",   "MF",    "CNAME", "SOA", "MB",
                                    "MG",   "MR",   "NULL", "WKS", "PTR",   "HINFO", "MINFO", "MX",
                                    "TXT"};
  if (t < sizeof low / sizeof low[0]) return low[t];
  switch (t) {
    case DnsType::AAAA: return "AAAA";
    case DnsType::SRV: return "SRV";
    case DnsType::AXFR: return "AXFR";
    case DnsType::MAILB: return "MAILB";
    case DnsType::MAILA: return "MAILA";
    case DnsType::ALL: return "ALL";
    case DnsType::FWD: return "FWD";
    default: return nullptr;
  }
}

}  // namespace

void LogLine::flush() {
  if (n_) os_.write(b_, n_);
  n_ = 0;
}

// Flushing first keeps the order. With 500 bytes held, a 20-byte text does not fit in 512: the 500
// go out and the 20 start the buffer afresh. Only a text longer than the whole buffer is written
// directly.
LogLine& LogLine::addSlow(const char* p, unsigned n) {
  flush();
  if (n > sizeof b_) {
    os_.write(p, n);
    return *this;
  }
  memcpy(b_, p, n);
  n_ = n;
  return *this;
}

// Digits are filled in from the end; ten hold the largest 32-bit value, 4294967295, and the do
// loop gives 0 its one digit.
LogLine& LogLine::dec(unsigned v) {
  char t[10];
  unsigned i = sizeof t;
  do {
    t[--i] = char('0' + v % 10);
    v /= 10;
  } while (v);
  return add(t + i, unsigned(sizeof t - i));
}

LogLine& LogLine::hex(unsigned v) {
  char t[8];
  unsigned i = sizeof t;
  do {
    t[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  return add(t + i, unsigned(sizeof t - i));
}

// Reads the address bytes in memory order, which is network order. The tens test is on v, so 105
// keeps its inner zero.
LogLine& LogLine::ipv4(IPAddr a) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&a.addr);
  char t[16];
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i) t[n++] = '.';
    unsigned v = b[i];
    if (v >= 100) t[n++] = char('0' + v / 100);
    if (v >= 10) t[n++] = char('0' + v / 10 % 10);
    t[n++] = char('0' + v % 10);
  }
  return add(t, n);
}

LogLine& LogLine::ipv6(const IPAddr6& a) { return add(string_view(a.str(false))); }

LogLine& LogLine::name(const DnsName& n) {
  // The root has no labels, so the loop would print nothing for it.
  if (n.isRoot()) return add(".", 1);
  for (unsigned off = n.first(); !n.isEnd(off); off = n.next(off)) {
    add(n.labelAt(off));
    add(".", 1);
  }
  return *this;
}

LogLine& LogLine::type(uint16_t t) {
  if (const char* s = knownTypeName(t)) return add(s);
  return add(string_view(typeName(t)));
}

LogLine& LogLine::cls(uint16_t c) {
  if (c == DnsClass::IN) return add("IN", 2);
  return add(string_view(className(c)));
}

LogLine& LogLine::key(const ClientKey& k) {
  if (k.hotspot) add("hotspot.", 8);
  add(k.tcp ? "tcp." : "udp.", 4);
  if (k.v4.addr) ipv4(k.v4);
  if (!k.v6.empty()) ipv6(k.v6);
  add(":", 1).dec(k.port).add(".", 1).hex(k.id);
  return *this;
}

LogLine& LogLine::requestPrefix(const DnsRequest& r) {
  add("q ", 2).name(r.name).add(":", 1).type(r.qtype).add(":", 1).hex(r.id);
  return add(": ", 2);
}
