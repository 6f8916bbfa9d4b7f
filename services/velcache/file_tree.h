// Removing directory trees without following symbolic links.
#pragma once

#include "core/string.h"

// Removes everything below the open directory descriptor (which it
// closes); a symbolic link is removed, never followed. Returns the number
// of entries removed.
unsigned emptyDirFd(int dirfd);
// Removes a file, or a directory with everything below it; a missing path
// is no error. False when something remained.
bool removeTree(const string& path);
// Empties a directory, keeping it. False when it cannot be opened.
bool emptyDir(const string& path);
