// Installed software packages.
//
// rootPath("/zelu/etc/packages") lists the installed packages, one a line:
// the package name as the first word (a version or other words may follow).
// Blank lines and lines starting with '#' are skipped. The file is read at
// each call; a missing file means no package is installed.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace zl {

// True when the named package is installed (exact, case-sensitive name).
bool hasPackage(const char* name);
bool hasPackage(const string& name);
// True when the optional package ("option") is installed.
bool hasOptionPackage();
// Every installed package name, in the file's order.
vector<string> installedPackages();

}  // namespace zl
