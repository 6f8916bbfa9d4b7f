#include "services/discovery/lldp_user.h"

namespace {

// Calls f(type, value, length) for each whole entry; returns the bytes the
// entries take, or -1 when the walk met a broken entry.
template <class F>
int walk(const uint8_t* p, unsigned n, F f) {
  unsigned pos = 0;
  while (pos < n) {
    if (n - pos < 2) return -1;
    unsigned type = p[pos] >> 1, len = unsigned(p[pos] & 1) << 8 | p[pos + 1];
    if (len > n - pos - 2) return -1;
    if (type == 127 && len < 4) return -1;
    if (type == 0) return int(pos);
    f(type, p + pos + 2, len);
    pos += 2 + len;
  }
  return int(pos);
}

}  // namespace

void addUserTlvs(const uint8_t* p, unsigned n, LldpBuilder& b) {
  walk(p, n, [&](unsigned type, const uint8_t* v, unsigned len) { b.add(type, v, len); });
}

bool userTlvsValid(const uint8_t* p, unsigned n, unsigned room) {
  int used = walk(p, n, [](unsigned, const uint8_t*, unsigned) {});
  return used >= 0 && unsigned(used) <= room;
}
