/*
 * Decides whether a key is well formed, by its length first and then by the characters that length
 * allows.
 */
#include "services/brisconf/wifi_key.h"

#include <ctype.h>

namespace brisconf {

bool wifiKeyValid(const string& key) {
  size_t n = key.size();
  if (n >= WIFI_KEY_MIN && n <= WIFI_KEY_MAX) {
    // A passphrase is printable ASCII.
    for (size_t i = 0; i < n; ++i)
      if (static_cast<unsigned char>(key[i]) < 0x20 || static_cast<unsigned char>(key[i]) > 0x7e) return false;
    return true;
  }
  // 64 lies outside the passphrase range, so the two forms cannot overlap.
  if (n != WIFI_KEY_HEX) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isxdigit(static_cast<unsigned char>(key[i]))) return false;
  return true;
}

}  // namespace brisconf
