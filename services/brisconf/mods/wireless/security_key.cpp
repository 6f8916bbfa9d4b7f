#include "services/brisconf/mods/wireless/security_key.h"

namespace brisconf {

const char* const BAD_WIFI_KEY = "Wi-Fi key must be 8-63 characters or 64 hex digits";

bool validWifiKey(const string& key) {
  size_t n = key.size();
  const char* s = key.c_str();
  if (n == 64) {
    for (size_t i = 0; i < n; ++i) {
      char c = s[i];
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
    }
    return true;
  }
  if (n < 8 || n > 63) return false;
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) > 0x7e) return false;
  return true;
}

bool validNetworkName(const string& name) {
  size_t n = name.size();
  if (n < 1 || n > 32) return false;
  const char* s = name.c_str();
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) == 0x7f) return false;
  return true;
}

}  // namespace brisconf
