// A runtime root of its own for quick setup's fuzz targets: the loop's bus
// socket and whatever else a run makes land in a temporary directory,
// removed when the run ends.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

namespace brisfuzz {

inline char* tempRoot() {
  static char root[] = "/tmp/brisconf-fuzz-XXXXXX";
  return root;
}

inline int removeOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline void removeRoot() { nftw(tempRoot(), removeOne, 16, FTW_DEPTH | FTW_PHYS); }

// Makes the root and points the runtime root at it, once a run; call it
// before the first loop is made.
inline void useTempRoot() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!mkdtemp(tempRoot())) return;
  setenv("OMBRELIX_ROOT", tempRoot(), 1);
  atexit(removeRoot);
}

}  // namespace brisfuzz
