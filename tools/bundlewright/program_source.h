// A program whose standard output goes into a section.
//
// The child gets /dev/null as standard input and the write end of a pipe as
// standard output, closes every other descriptor from 3 up and runs in a
// process group of its own. Its output is copied as it comes; after the
// time-out (sourceTimeoutMs) the group is killed and "ERROR: timed out" is
// added.
#pragma once

#include <sys/types.h>

#include "tools/bundlewright/maker.h"

namespace bw {

class ProgramSource {
 public:
  // Starts the program (path already mapped); false when the pipe or fork
  // failed (the source then adds nothing).
  bool start(const char* path, const char* const* args);
  // Copies its output into m's open section and reaps it.
  void collect(Maker& m);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  uint64_t deadlineMs_ = 0;
};

uint64_t monotonicMs();

}  // namespace bw
