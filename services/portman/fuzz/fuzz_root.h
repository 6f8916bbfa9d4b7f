// A runtime root of its own for the manager's fuzz targets, so the nodes
// and files they may make land in a temporary directory, removed when the
// run ends.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace portman_fuzz {

inline char* tempRoot() {
  static char root[] = "/tmp/portman-fuzz.XXXXXX";
  return root;
}

inline int removeOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline void removeRoot() { nftw(tempRoot(), removeOne, 16, FTW_DEPTH | FTW_PHYS); }

inline void useTempRoot() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!mkdtemp(tempRoot())) return;
  setenv("OMBRELIX_ROOT", tempRoot(), 1);
  atexit(removeRoot);
}

}  // namespace portman_fuzz
