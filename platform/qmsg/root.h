// The runtime root: every fixed path of the system ("/zelu/...", "/ram/...",
// "/rw/...", "/flash/...", "/var/...", "/pckg/...") lives under the directory
// named by the environment variable OMBRELIX_ROOT. Unset or empty means the
// real "/", and paths stay as they are. All file and socket paths of the
// bus library and the services go through rootPath.
#pragma once

#include "core/string.h"

namespace zl {

// The root directory without a trailing slash ("" for the real root).
string rootDir();
// rootDir() + fixedPath for an absolute path; a relative path is returned
// unchanged.
string rootPath(const char* fixedPath);
string rootPath(const string& fixedPath);
// Creates the missing directories above realPath (mode 0755), like
// mkdir -p of its parent. True when the parent exists afterwards.
bool ensureParentDirs(const char* realPath);
// Creates realPath itself and the directories above it.
bool ensureDirs(const char* realPath);

}  // namespace zl
