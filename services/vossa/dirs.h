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
// Writes a file of mode 0644 that appears whole under its name (an unnamed
// file linked in once written, or a temporary file renamed over it), so a
// reader sees the whole old or the whole new file; not synced to disk, for
// files that are checked against the store and rebuilt from it at start.
bool replaceFile(const string& realPath, const string& text);
// Removes the temporary files a write above or zl::writeFile left behind in
// the directory (names with ".tmp" in them).
void removeTempFiles(const string& realDir);

}  // namespace vossa
