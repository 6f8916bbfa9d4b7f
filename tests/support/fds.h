// Descriptor counts of a process, for tests that check nothing leaks.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>

namespace testsupport {

// Open descriptors of a process (-1 when it is gone).
inline int openFds(pid_t pid) {
  std::string list = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(list.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

}  // namespace testsupport
