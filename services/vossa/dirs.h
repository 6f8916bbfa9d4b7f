// Small file-system helpers of the certificate manager.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace vossa {

void removeTree(const string& realPath);
// The names in a directory (without "." and ".."), sorted; empty when it
// cannot be read.
vector<string> listDirectory(const string& realPath);
// Writes a file of mode 0600 through a temporary file (synced, renamed).
bool writePrivateFile(const string& realPath, const void* data, unsigned len);

}  // namespace vossa
