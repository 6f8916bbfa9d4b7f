// Rd: a route distinguisher, the eight bytes that tell VPN routes with equal
// prefixes apart (RFC 4364): a 16-bit type, then
//   type 0: 16-bit AS number, 32-bit assigned number
//   type 1: IPv4 address, 16-bit assigned number
//   type 2: 32-bit AS number, 16-bit assigned number
// all in network order. Text form: "AS:NN" (types 0 and 2, type 2 when the AS
// number needs more than 16 bits) and "A.B.C.D:NN" (type 1).
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/string.h"

struct Rd {
  unsigned char b[8];

  Rd() { memset(b, 0, sizeof b); }
  explicit Rd(const unsigned char* bytes) { memcpy(b, bytes, sizeof b); }
  // Parses the text form; text that is not one leaves all eight bytes zero
  // (check with valid()).
  explicit Rd(const string& text);

  static Rd as16(unsigned as, uint32_t assigned);
  static Rd ip4(uint32_t netOrderAddr, unsigned assigned);
  static Rd as32(uint32_t as, unsigned assigned);

  unsigned type() const { return unsigned(b[0]) << 8 | b[1]; }
  // False for a type above 2 and for the all-zero value that a failed parse
  // leaves.
  bool valid() const;
  // The administrator: the AS number of types 0 and 2, the IPv4 address (in
  // host order) of type 1.
  uint32_t admin() const;
  uint32_t assigned() const;

  // The text form; "" for a type above 2.
  string str() const;

  bool operator==(const Rd& o) const { return memcmp(b, o.b, sizeof b) == 0; }
};
