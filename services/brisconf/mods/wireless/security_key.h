// Checks of the Wi-Fi values a user sends before anything is written.
#pragma once

#include "core/string.h"

namespace brisconf {

// A WPA passphrase of 8-63 printable ASCII characters, or a pre-shared key
// of exactly 64 hex digits. The empty key is not one (it means "no key").
bool validWifiKey(const string& key);
// A network name of 1-32 bytes without control characters.
bool validNetworkName(const string& name);

extern const char* const BAD_WIFI_KEY;

}  // namespace brisconf
