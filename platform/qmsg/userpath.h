// Checks on resolved paths of the router's file area, where downloads land:
// rootPath("/flash/rw/pckg").
#pragma once

#include "core/string.h"

// True when `path` (absolute, already resolved: no symbolic links, no "."
// or ".." components) is the file area itself or lies below it.
bool verifyFullUserFilePath(const string& path);

// True for files that hold secrets and need the caller's sensitive-file
// right: any component of the path below the file area that begins with a
// dot (key stores, ssh material), or a name ending in ".key", ".p12" or
// ".pfx".
bool isSensitiveFile(const string& path);
