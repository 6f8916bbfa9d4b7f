// Reading conntrack tables in the sync tests: `conntrack -L` output of a
// namespace, reduced to what two tables holding the same connections share.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/shell.h"

namespace vrrptest {

// The standard output of a shell command.
inline std::string capture(const std::string& cmd) {
  return testsupport::shellOutput(cmd + " 2>/dev/null");
}

// `conntrack <args>` in the namespace held by `holder` (0: this one).
inline std::string conntrackIn(pid_t holder, const std::string& args) {
  if (holder == 0) return capture("conntrack " + args);
  return capture("nsenter --net=/proc/" + std::to_string(holder) + "/ns/net conntrack " + args);
}

// The listing without what differs between two tables holding the same
// connections (the remaining time, the reference count), sorted, and
// without the sync link's own traffic.
inline std::vector<std::string> normaliseTable(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.find("src=") == std::string::npos || line.find("10.53.0.") != std::string::npos) continue;
    std::istringstream words(line);
    std::string w, norm;
    int i = 0;
    while (words >> w) {
      ++i;
      if (i == 3 || w.compare(0, 4, "use=") == 0) continue;
      norm += w + " ";
    }
    out.push_back(norm);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Both families of the table in the namespace held by `holder`.
inline std::vector<std::string> tableIn(pid_t holder) {
  return normaliseTable(conntrackIn(holder, "-L -f ipv4") + conntrackIn(holder, "-L -f ipv6"));
}

}  // namespace vrrptest
