// A runtime root of its own for the manager's fuzz targets, so the nodes
// and files they may make land in a temporary directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

namespace portman_fuzz {

inline void useTempRoot() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/portman-fuzz.XXXXXX";
  if (mkdtemp(tmpl)) setenv("OMBRELIX_ROOT", tmpl, 1);
}

}  // namespace portman_fuzz
