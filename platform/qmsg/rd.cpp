/*
 * Packs a type, an administrator number and an assigned number into eight big-endian bytes, and
 * converts them from and to "admin:assigned" text. The type sets the widths of the two numbers: 2
 * and 4 bytes for type 0, 4 and 2 for types 1 and 2. The text constructor chooses the type itself.
 */
#include "platform/qmsg/rd.h"

#include <stdio.h>

namespace {

uint32_t be(const unsigned char* p, unsigned n) {
  uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

void putBe(unsigned char* p, unsigned n, uint32_t v) {
  // Fills from the last byte backwards; bits beyond n bytes are dropped.
  for (unsigned i = n; i-- > 0; v >>= 8) p[i] = (unsigned char)(v & 0xff);
}

// A decimal number of at most 32 bits over [p, end); false on anything else.
bool number(const char* p, const char* end, uint32_t& out) {
  // Ten digits cannot overflow the 64-bit v, so the range test below is exact: 4294967295 passes,
  // 4294967296 does not.
  if (p == end || end - p > 10) return false;
  uint64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + unsigned(*p - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  out = uint32_t(v);
  return true;
}

// A dotted IPv4 address over [p, end) in host order.
bool dotted(const char* p, const char* end, uint32_t& out) {
  uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    const char* q = p;
    while (q < end && *q != '.') ++q;
    uint32_t octet;
    if (!number(p, q, octet) || octet > 255 || q - p > 3) return false;
    v = v << 8 | octet;
    if (part < 3) {
      // Text that runs out early, such as "10.1.2", fails here.
      if (q == end) return false;
      p = q + 1;
    } else if (q != end) {
      return false;
    }
  }
  out = v;
  return true;
}

}  // namespace

Rd Rd::as16(unsigned as, uint32_t assigned) {
  Rd r;
  putBe(r.b, 2, 0);
  putBe(r.b + 2, 2, as);
  putBe(r.b + 4, 4, assigned);
  return r;
}

Rd Rd::ip4(uint32_t netOrderAddr, unsigned assigned) {
  Rd r;
  putBe(r.b, 2, 1);
  memcpy(r.b + 2, &netOrderAddr, 4);
  putBe(r.b + 6, 2, assigned);
  return r;
}

Rd Rd::as32(uint32_t as, unsigned assigned) {
  Rd r;
  putBe(r.b, 2, 2);
  putBe(r.b + 2, 4, as);
  putBe(r.b + 6, 2, assigned);
  return r;
}

Rd::Rd(const string& text) {
  // Cleared first, so each early return below leaves a record that valid() rejects.
  memset(b, 0, sizeof b);
  const char* s = text.c_str();
  const char* end = s + text.size();
  const char* colon = static_cast<const char*>(memchr(s, ':', text.size()));
  if (!colon) return;
  uint32_t assigned, admin;
  if (!number(colon + 1, end, assigned)) return;
  if (memchr(s, '.', size_t(colon - s))) {
    if (!dotted(s, colon, admin) || assigned > 0xFFFF) return;
    unsigned char a[4];
    // dotted gives host order but ip4 wants network order; going through bytes works on either
    // endianness.
    putBe(a, 4, admin);
    uint32_t net;
    memcpy(&net, a, 4);
    *this = ip4(net, assigned);
  } else {
    if (!number(s, colon, admin)) return;
    // "65000:100" becomes type 0, while "70000:100" needs type 2, which leaves 16 bits for the
    // assigned number.
    if (admin <= 0xFFFF) {
      *this = as16(admin, assigned);
    } else {
      if (assigned > 0xFFFF) return;
      *this = as32(admin, assigned);
    }
  }
}

bool Rd::valid() const {
  // An all-zero record reads as type 0, so the type test alone would accept it; "0:0" is therefore
  // invalid too.
  static const unsigned char zero[8] = {0};
  return type() <= 2 && memcmp(b, zero, sizeof b) != 0;
}

uint32_t Rd::admin() const {
  switch (type()) {
    case 0: return be(b + 2, 2);
    case 1:
    case 2: return be(b + 2, 4);
    default: return 0;
  }
}

uint32_t Rd::assigned() const {
  switch (type()) {
    case 0: return be(b + 4, 4);
    case 1:
    case 2: return be(b + 6, 2);
    default: return 0;
  }
}

string Rd::str() const {
  char buf[40];
  uint32_t a = admin();
  switch (type()) {
    case 0:
    case 2: snprintf(buf, sizeof buf, "%u:%u", a, assigned()); break;
    case 1:
      snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, assigned());
      break;
    default: return string();
  }
  return string(buf);
}
