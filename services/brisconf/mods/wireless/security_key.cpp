/*
 * Checks a network name byte by byte and holds the refusal text for a bad key.
 */
#include "services/brisconf/mods/wireless/security_key.h"

namespace brisconf {

const char* const BAD_WIFI_KEY = "Wi-Fi key must be 8-63 characters or 64 hex digits";

bool validNetworkName(const string& name) {
  size_t n = name.size();
  if (n < 1 || n > 32) return false;
  const char* s = name.c_str();
  // The cast keeps bytes from 0x80 up out of the control range, so UTF-8 names pass.
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) == 0x7f) return false;
  return true;
}

}  // namespace brisconf
