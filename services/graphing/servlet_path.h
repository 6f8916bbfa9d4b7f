// The address of a graph request: the path below "/graphs" split into its
// URL-decoded segments, and the numbers in it.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace graphing {

// Leading and trailing slashes are dropped. A path without "/" is one
// segment. A path of at least 5 bytes ending in ".gif" splits into the part
// before the first "/", the part between the first and the last "/" (which
// may hold slashes; left out when they are the same slash) and the part
// after the last "/"; any other into the part before the first "/" and the
// rest. An empty path has no segment.
vector<string> splitGraphPath(const string& pathInfo);

// A page number: a positive decimal number without sign or leading zeros
// that fits in 32 bits. False for anything else.
bool parsePageNumber(const string& text, uint32_t& page);

// Ring index 1..4 of an image name ("daily.gif" .. "yearly.gif"); 0 for
// any other name.
unsigned ringOfImageName(const string& name);

}  // namespace graphing
