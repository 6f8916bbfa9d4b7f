// Shared set-up of the resolver's fuzz targets: a runtime root of its own
// under /tmp and, where the process may make one, a network namespace with
// only the loopback up, so upstream queries of the query path reach nobody.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/string.h"

namespace resolver_fuzz {

inline void isolateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
}

// Makes a fresh runtime root with the user-file area; returns the root.
inline string makeRoot() {
  static char root[] = "/tmp/resolver-fuzz-XXXXXX";
  if (!mkdtemp(root)) abort();
  setenv("OMBRELIX_ROOT", root, 1);
  string cmd = string("mkdir -p ") + root + "/flash/rw/disk " + root + "/zelu/store/resolver";
  if (system(cmd.c_str()) != 0) abort();
  return string(root);
}

}  // namespace resolver_fuzz
