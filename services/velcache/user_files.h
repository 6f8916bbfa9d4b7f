// Where the administrator's files for the proxy live (the custom error page).
#pragma once

#include "core/string.h"

// "/var/pckg/flash/velcachold/" when "/var/pckg/flash" exists, else
// "/var/pckg/velcachold/", under the runtime root; ends with "/".
string userFileDir();
// Writes the built-in error page to "error.html" there; false on failure.
bool writeDefaultErrorPage();
