// The services running on the runtime root, found from their bus sockets
// (rootPath("/ram/zlbus/<service>")).
//
// A socket counts as running when a connection to it is accepted; the
// program is read from the listener's credentials (/proc/<pid>/cmdline).
// A socket file that refuses connections is a leftover of a service that
// ended without removing it. Client-only endpoints (0x10000 + pid, the
// sockets of tools such as zcon) are not services and are left out.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace zcon {

struct RunningService {
  unsigned service = 0;
  int pid = 0;      // 0 when unknown
  string program;   // empty when unknown
};

// The running services in ascending order, and the numbers of leftover
// sockets in `stale`. False when the socket directory cannot be read.
bool listServices(vector<RunningService>& running, vector<unsigned>& stale);

// The list as a table for a person ("-" for what is unknown):
//   SERVICE  PROGRAM           PID
//   200      zexample          1234
// or as JSON: [{"service":200,"program":"zexample","pid":1234}] (null when unknown).
string formatServices(const vector<RunningService>& running, bool json);

}  // namespace zcon
