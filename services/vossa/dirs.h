// Removing a directory tree (for the key directory older versions kept).
#pragma once

#include "core/string.h"

namespace vossa {

void removeTree(const string& realPath);

}  // namespace vossa
