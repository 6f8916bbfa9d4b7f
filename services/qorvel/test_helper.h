// One started bandwidth test as the service keeps it, on the server or the
// client side: its parameters, its worker processes with their two pipes
// each, the once-a-second statistics exchange, the histories and the
// result message (the test's bus object).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"
#include "services/qorvel/status_record.h"

namespace qorvel {

enum TestStatus : uint32_t {
  ST_NEGOTIATING = 0,
  ST_NO_WORKER = 1,
  ST_PROTOCOL = 2,
  ST_NO_CONN_ID = 4,
  ST_RUNNING = 5,
  ST_PIPE_FAILED = 6,
  ST_AUTH_FAILED = 7,
  ST_DURATION = 8,
};

// The statistics of one direction.
struct History {
  enum { WINDOW = 10, PENDING = 10 };
  StatusRecord last = makeStatus(0, 0, 0, 0, StatusRecord::CPU_UNKNOWN);
  bool any = false;
  uint64_t window[WINDOW] = {0};
  unsigned count = 0;  // entries in the window
  unsigned next = 0;   // where the next one goes
  uint64_t windowSum = 0;
  uint64_t total = 0;
  uint64_t windowAvg = 0;
  uint64_t totalAvg = 0;
  vector<StatusRecord> pending;

  void add(const StatusRecord& r);
  void clear() { *this = History(); }
};

class TestHelper {
 public:
  // owner: the handler whose posts ask for the system load.
  TestHelper(zl::Handler* owner, bool serverSide);
  ~TestHelper();
  TestHelper(const TestHelper&) = delete;
  TestHelper& operator=(const TestHelper&) = delete;

  // Parameters, filled by the owner before start().
  uint32_t peer4 = 0;  // network order; 0 for an IPv6 peer
  IPAddr6 peer6{};
  uint32_t scope = 0;
  uint16_t udpPort = 0;
  bool tcp = true;
  uint32_t direction = 0;  // from this side
  uint16_t txMin = 0, txMax = 0;
  uint16_t peerMin = 0, peerMax = 0;
  uint64_t txSpeed = 0, peerSpeed = 0;
  string user;
  bool random = false;
  uint32_t connections = 1;
  vector<int> sockets;  // the control connection first; owned until start()

  uint32_t status = ST_NEGOTIATING;
  // Called when a status pipe failed (a worker ended); the workers are
  // stopped first.
  function<void()> onPipeFailed;

  // Starts the workers; the sockets pass to them. False (status 1) when a
  // process could not be started.
  bool start();
  // Kills the workers, closes the pipes, stops the cycle.
  void stop();
  // The same but the statistics stay readable (a test that ended).
  void halt();
  bool started() const { return startTime_ != 0; }
  bool ownsPid(pid_t pid) const;
  // The result message; marks the test as read now.
  zl::message result();
  uint32_t lastPoll() const { return lastPoll_; }
  void touch();
  const string& prefix() const { return prefix_; }
  size_t processes() const { return procs_.size(); }
  vector<pid_t> pids() const;

  // The processes for S sockets over n workers: [from, to) of process i.
  static void share(unsigned sockets, unsigned n, unsigned i, unsigned* from, unsigned* to);
  static unsigned processCount(bool tcp, unsigned connections, unsigned cpus);
  // The worker program: "/zelu/bin/qorvel" under the runtime root, else this program.
  static string programPath();

 private:
  struct Proc {
    pid_t pid = -1;
    int status = -1;   // read end of the status pipe
    int control = -1;  // write end of the control pipe
    StatusReader reader;
  };
  void tick();
  void onStatus(int fd);
  void onRecord(const StatusRecord& r);
  void maybeComplete();
  void pipeFailed();
  void updatePrefix();
  void closeProc(Proc& p, bool kill);

  zl::Handler* owner_;
  bool server_;
  vector<Proc*> procs_;
  unsigned timer_ = 0;
  unsigned loadPost_ = 0;
  bool loadPending_ = false;
  uint32_t localCpu_ = StatusRecord::CPU_UNKNOWN;
  unsigned reports_ = 0;
  StatusRecord agg_ = makeStatus(StatusRecord::RECV, 0, 0, 0, StatusRecord::CPU_UNKNOWN);
  History rx_, tx_;
  bool cpuWarning_ = false;
  uint32_t startTime_ = 0;
  uint32_t lastPoll_ = 0;
  string prefix_;
};

}  // namespace qorvel
