// Directory listing.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace zl {

// The entries of the directory at the real path dir, as paths (dir + "/" +
// name), sorted by name, without "." and "..". Empty when the directory
// does not open.
vector<string> lsdir(const string& dir);

}  // namespace zl
