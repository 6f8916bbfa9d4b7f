// Checks of the Wi-Fi values a user sends before anything is written
// (the key's form is wifi_key.h's).
#pragma once

#include "core/string.h"

namespace brisconf {

// A network name of 1-32 bytes without control characters.
bool validNetworkName(const string& name);

// The refusal of a key that wifiKeyValid (wifi_key.h) does not take.
extern const char* const BAD_WIFI_KEY;

}  // namespace brisconf
