// The worker mode of `qorvel`: one process of a started test, given its
// sockets, its two pipes and the test's parameters on the command line.
//
// argv: 0 program, 1 side (1 server, 0 client), 2 status pipe write end,
// 3 control pipe read end, 4 connection count (UDP: streams), 5 protocol
// (1 TCP, 0 UDP), 6 direction (256 receive, 512 transmit, 768 both), 7 and
// 8 minimum and maximum transmit size, 9 transmit speed (bits/s, 0 =
// unlimited), 10... sockets, "-1", random payload (1/0), then for UDP:
// port, peer address, local address (IPAddr6 text), scope id.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "services/qorvel/status_record.h"

namespace qorvel {

struct WorkerArgs {
  bool server = false;
  int statusFd = -1;
  int controlFd = -1;
  unsigned count = 1;
  bool tcp = true;
  uint32_t direction = 0;
  unsigned minSize = 0;
  unsigned maxSize = 0;
  uint64_t speed = 0;
  vector<int> sockets;
  bool random = false;
  unsigned udpPort = 0;
  IPAddr6 peer{};
  IPAddr6 local{};
  unsigned scope = 0;
};

// False when the command line is not a worker's.
bool parseWorkerArgs(int argc, char** argv, WorkerArgs* out);
// Builds the command line (argv[0] = program).
vector<string> workerArgv(const string& program, const WorkerArgs& a);

// Runs the worker; the process's exit status.
int runWorker(int argc, char** argv);

// Shared by the two loops.
class WorkerIo {
 public:
  explicit WorkerIo(const WorkerArgs& a);
  const WorkerArgs& args() const { return a_; }
  const string& prefix() const { return prefix_; }
  // Writes a report to the status pipe (and logs it); false on a failed write.
  bool report(const StatusRecord& r);
  // Reads one control record; 1 = got one, 0 = none yet, -1 = the pipe failed.
  int readControl(StatusRecord* r);

 private:
  WorkerArgs a_;
  string prefix_;
  StatusReader reader_;
  vector<StatusRecord> queued_;
};

int runTcpWorker(WorkerIo& io);
int runUdpWorker(WorkerIo& io);

uint64_t nowUs();
// "1.5Mbps"-style text of a rate (bits per second).
string rateText(uint64_t bps);

}  // namespace qorvel
