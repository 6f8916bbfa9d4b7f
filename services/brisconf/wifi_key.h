// The form of a Wi-Fi pre-shared key: a passphrase of 8 to 63 printable
// ASCII characters or 64 hex digits. An empty key means "no key" and is
// checked by the caller.
#pragma once

#include "core/string.h"

namespace brisconf {

enum : unsigned { WIFI_KEY_MIN = 8, WIFI_KEY_MAX = 63, WIFI_KEY_HEX = 64 };

bool wifiKeyValid(const string& key);

}  // namespace brisconf
