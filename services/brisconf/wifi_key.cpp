#include "services/brisconf/wifi_key.h"

#include <ctype.h>

namespace brisconf {

bool wifiKeyValid(const string& key) {
  size_t n = key.size();
  if (n >= WIFI_KEY_MIN && n <= WIFI_KEY_MAX) return true;
  if (n != WIFI_KEY_HEX) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isxdigit(static_cast<unsigned char>(key[i]))) return false;
  return true;
}

}  // namespace brisconf
