// LLDP TLV framing: a 7-bit type and 9-bit value length in two big-endian
// bytes. The builder keeps an LLDPDU within its bound and always leaves room
// for the End TLV.
#pragma once

#include <stdint.h>
#include <string.h>

constexpr unsigned LLDPDU_MAX = 2034;
constexpr unsigned LLDP_TLV_MAX_VALUE = 511;

struct LldpBuilder {
  uint8_t* out;
  unsigned cap = LLDPDU_MAX;
  unsigned len = 0;

  // Appends one TLV; false (and nothing written) when it does not fit.
  bool add(unsigned type, const void* value, unsigned n) {
    if (n > LLDP_TLV_MAX_VALUE || len + 2 + n + 2 > cap) return false;
    out[len] = uint8_t(type << 1 | n >> 8);
    out[len + 1] = uint8_t(n);
    if (n) memcpy(out + len + 2, value, n);
    len += 2 + n;
    return true;
  }
  // An organizationally specific TLV (type 127): OUI, subtype, data.
  bool addOrg(const uint8_t oui[3], uint8_t subtype, const void* data, unsigned n) {
    uint8_t v[LLDP_TLV_MAX_VALUE];
    if (n + 4 > sizeof v) return false;
    memcpy(v, oui, 3);
    v[3] = subtype;
    if (n) memcpy(v + 4, data, n);
    return add(127, v, n + 4);
  }
  void end() {
    out[len] = out[len + 1] = 0;
    len += 2;
  }
};

extern const uint8_t OUI_8023[3];  // 00-12-0f
extern const uint8_t OUI_MED[3];   // 00-12-bb
