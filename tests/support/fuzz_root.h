// A runtime root of its own for a fuzz target: the bus sockets, nodes and
// files a run makes land in a temporary directory, removed when the run
// ends.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

namespace testsupport {

inline char* fuzzRoot() {
  static char root[128] = "";
  return root;
}

inline int removeFuzzEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline void removeFuzzRoot() { nftw(fuzzRoot(), removeFuzzEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Makes /tmp/<name>-XXXXXX and points the runtime root at it, once a run;
// call it before the first loop or store is made.
inline void useFuzzRoot(const char* name) {
  static bool done = false;
  if (done) return;
  done = true;
  snprintf(fuzzRoot(), 128, "/tmp/%s-XXXXXX", name);
  if (!mkdtemp(fuzzRoot())) return;
  setenv("OMBRELIX_ROOT", fuzzRoot(), 1);
  atexit(removeFuzzRoot);
}

}  // namespace testsupport
