// The process manager's children: start, restart with back-off, shutdown.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/procman/programlist.h"

namespace procman {

struct Timing {
  unsigned firstBackoffMs = 1000;   // delay before the first restart
  unsigned maxBackoffMs = 30000;    // the delay doubles up to this
  unsigned stableMs = 60000;        // up this long: the next delay is the first again
  unsigned termAfterMs = 2000;      // after the bus shutdown: SIGTERM
  unsigned killAfterMs = 5000;      // after the shutdown began: SIGKILL
  unsigned stageWaitMs = 10000;     // a "wait" line holds the next programs at most this long
};

class Supervisor {
 public:
  Supervisor(const string& root, const string& binDir, const Timing& timing);

  // Adds a program; false (and a log line) when its file is not in the
  // bin directory or not executable.
  bool add(const ProgramSpec& spec);
  unsigned count() const { return children_.size(); }

  // Starts every program and supervises them until a SIGTERM or SIGINT has
  // ended them all. The programs below a "wait" line start once those above
  // it with a service number have their bus socket, or stageWaitMs after
  // the previous ones started. Returns the exit code of procman.
  int run();

 private:
  struct Child {
    ProgramSpec spec;
    string path;
    pid_t pid = 0;
    uint64_t startedMs = 0;
    uint64_t restartAtMs = 0;   // 0 = no restart pending
    unsigned nextBackoffMs = 0;
    bool termSent = false;
  };

  void start(Child& c);
  // Starts the next stage when the programs before it are on the bus or
  // their time is up.
  void advanceStage(uint64_t now);
  bool onBus(const Child& c) const;
  void reap();
  void childEnded(Child& c, int status);
  void beginShutdown();
  void shutdownStep();
  bool anyRunning() const;
  int timeoutMs() const;

  string root_;
  string binDir_;
  Timing timing_;
  vector<Child> children_;
  unsigned stage_ = 0;       // the last stage started
  unsigned lastStage_ = 0;
  uint64_t stageAtMs_ = 0;   // when stage_ was started
  bool shuttingDown_ = false;
  uint64_t shutdownAtMs_ = 0;
  bool termPhaseDone_ = false;
  bool killPhaseDone_ = false;
};

uint64_t nowMs();

}  // namespace procman
