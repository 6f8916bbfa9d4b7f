/*
 * Runs the listed programs as child processes from a single poll loop. Programs are added before
 * run(), which starts stage 0 and then, on each turn, reads signals from a signalfd, reaps ended
 * children, opens the next stage when it may and restarts what is due. A stop signal turns the
 * loop to shutdown, which escalates from a bus command or SIGTERM to SIGKILL. timeoutMs() computes
 * the sleep from the same deadlines the steps test, so a new timed step must be added there as
 * well.
 */
#include "platform/procman/supervisor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/procman/busstop.h"
#include "platform/procman/log.h"

namespace procman {

// The monotonic clock keeps back-off and shutdown deadlines from moving when the wall time is set.
uint64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

Supervisor::Supervisor(const string& root, const string& binDir, const Timing& timing)
    : root_(root), binDir_(binDir), timing_(timing) {}

bool Supervisor::add(const ProgramSpec& spec) {
  string path = binDir_;
  path += "/";
  path += spec.name;
  struct stat st;
  // stat follows links, so a symbolic link to an executable file passes. Testing here logs a
  // missing program once instead of letting exec fail again after every back-off.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    logLine("%s: not found in %s, not started", spec.name.c_str(), binDir_.c_str());
    return false;
  }
  Child c;
  c.spec = spec;
  c.path = path;
  c.nextBackoffMs = timing_.firstBackoffMs;
  children_.push_back(static_cast<Child&&>(c));
  return true;
}

void Supervisor::start(Child& c) {
  // Clearing the restart time marks the restart as done; otherwise it would stay a past deadline
  // and timeoutMs() would return 0 on every turn.
  c.restartAtMs = 0;
  c.termSent = false;
  // Everything the child needs is prepared before fork: the child only
  // calls async-signal-safe functions.
  vector<char*> argv;
  argv.push_back(const_cast<char*>(c.path.c_str()));
  for (unsigned i = 0; i < c.spec.args.size(); ++i) argv.push_back(const_cast<char*>(c.spec.args[i].c_str()));
  argv.push_back(nullptr);
  char service[16];
  snprintf(service, sizeof service, "%u", c.spec.service);
  // Taken before fork so that the child can tell whether its parent is still procman.
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    logLine("%s: fork: %s", c.spec.name.c_str(), strerror(errno));
    c.pid = 0;
    // A failed fork is retried through the normal restart path, after the current delay and
    // without doubling it.
    c.restartAtMs = nowMs() + c.nextBackoffMs;
    return;
  }
  if (pid == 0) {
    // Own process group: a Ctrl-C on the terminal reaches procman only,
    // which then stops the children in order.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If procman died before the prctl call took effect, no death signal will come; the changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    // run() blocks SIGTERM, SIGINT and SIGCHLD, and a signal mask survives exec. Without this
    // reset the program would inherit the block and SIGTERM would not end it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    // Nothing here starts a program when a message comes for it, so a
    // service that left when idle would be missing until its restart delay
    // ended: programs run with idle leaving off.
    setenv("ZL_NOLEAVE", "1", 1);
    // A ZL_SERVICE set in procman's own environment would otherwise be inherited by a program that
    // has no number.
    if (c.spec.hasService)
      setenv("ZL_SERVICE", service, 1);
    else
      unsetenv("ZL_SERVICE");
    execv(c.path.c_str(), argv.begin());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // procman; the parent sees status 127 and backs off as after any other exit.
    _exit(127);
  }
  c.pid = pid;
  c.startedMs = nowMs();
  logLine("%s: started, pid %d", c.spec.name.c_str(), int(pid));
}

static void describeStatus(int status, char* buf, size_t len) {
  if (WIFEXITED(status))
    snprintf(buf, len, "exited with status %d", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    snprintf(buf, len, "killed by signal %d", WTERMSIG(status));
  else
    snprintf(buf, len, "ended (status 0x%x)", unsigned(status));
}

// Records the end of a child and plans its restart. With the default timing, a program that keeps
// dying at once waits 1, 2, 4, 8, 16 and then 30 s each time.
void Supervisor::childEnded(Child& c, int status) {
  char how[64];
  describeStatus(status, how, sizeof how);
  uint64_t now = nowMs();
  uint64_t upMs = now - c.startedMs;
  c.pid = 0;
  // No restart time is set while stopping, and the cleared pid is what lets anyRunning() become
  // false.
  if (shuttingDown_) {
    logLine("%s: %s", c.spec.name.c_str(), how);
    return;
  }
  // Must come before the delay is read, so that a stable run already shortens this restart and not
  // just the one after it.
  if (upMs >= timing_.stableMs) c.nextBackoffMs = timing_.firstBackoffMs;
  unsigned delay = c.nextBackoffMs;
  c.restartAtMs = now + delay;
  unsigned next = delay * 2;
  c.nextBackoffMs = next > timing_.maxBackoffMs ? timing_.maxBackoffMs : next;
  if (delay % 1000 == 0)
    logLine("%s: %s, restarting in %u s", c.spec.name.c_str(), how, delay / 1000);
  else
    logLine("%s: %s, restarting in %u ms", c.spec.name.c_str(), how, delay);
}

void Supervisor::reap() {
  while (true) {
    int status = 0;
    // Pending SIGCHLDs merge into one, so the loop collects until waitpid returns 0 (none has
    // ended) or -1 (no children left).
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (unsigned i = 0; i < children_.size(); ++i) {
      if (children_[i].pid == pid) {
        childEnded(children_[i], status);
        break;
      }
    }
  }
}

// The existence of the socket path counts as listening; no connection is tried. A program without
// a service number cannot be tested and so does not hold a stage back.
bool Supervisor::onBus(const Child& c) const {
  if (!c.spec.hasService) return true;
  char tail[48];
  snprintf(tail, sizeof tail, "/ram/zlbus/%u", c.spec.service);
  string path = root_;
  path += tail;
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void Supervisor::advanceStage(uint64_t now) {
  while (stage_ < lastStage_) {
    bool ready = true;
    // Looks at all stages started so far, not just the latest, so an earlier service whose socket
    // is gone holds the next stage too.
    for (unsigned i = 0; i < children_.size() && ready; ++i)
      if (children_[i].spec.stage <= stage_ && !onBus(children_[i])) ready = false;
    if (!ready) {
      if (now - stageAtMs_ < timing_.stageWaitMs) return;
      logLine("not every program above wait line %u is on the bus after %u ms; starting the next ones", stage_ + 1,
              timing_.stageWaitMs);
    }
    ++stage_;
    // The next stage gets a full stageWaitMs of its own, even when this one ran out of time.
    stageAtMs_ = now;
    for (unsigned i = 0; i < children_.size(); ++i)
      if (children_[i].spec.stage == stage_) start(children_[i]);
  }
}

bool Supervisor::anyRunning() const {
  for (unsigned i = 0; i < children_.size(); ++i)
    if (children_[i].pid > 0) return true;
  return false;
}

void Supervisor::beginShutdown() {
  if (shuttingDown_) {
    // A second signal: do not wait any longer.
    logLine("second stop signal, killing what is left");
    for (unsigned i = 0; i < children_.size(); ++i)
      if (children_[i].pid > 0) kill(children_[i].pid, SIGKILL);
    // With both phases marked done, shutdownStep() has nothing left to send and timeoutMs() lets
    // poll sleep until a SIGCHLD arrives.
    killPhaseDone_ = termPhaseDone_ = true;
    return;
  }
  shuttingDown_ = true;
  shutdownAtMs_ = nowMs();
  logLine("stopping %u program(s)", count());
  // Children with a service number are asked through the bus first, all at
  // once; the others, and those the command did not reach, get SIGTERM now.
  vector<unsigned> services;
  // Runs parallel to services: which[k] is the index in children_ of the program with number
  // services[k].
  vector<unsigned> which;
  for (unsigned i = 0; i < children_.size(); ++i) {
    Child& c = children_[i];
    c.restartAtMs = 0;
    if (c.pid > 0 && c.spec.hasService) {
      services.push_back(c.spec.service);
      which.push_back(i);
    }
  }
  unsigned answerMs = timing_.termAfterMs < 500 ? timing_.termAfterMs : 500;
  vector<unsigned char> reached = sendBusShutdown(root_, services, answerMs);
  vector<unsigned char> asked;
  asked.resize(children_.size(), 0);
  // Needs one entry in reached for each service, in the order they were passed.
  for (unsigned k = 0; k < which.size(); ++k) asked[which[k]] = reached[k];
  for (unsigned i = 0; i < children_.size(); ++i) {
    Child& c = children_[i];
    if (c.pid <= 0 || asked[i]) continue;
    // An ended child keeps its pid until reap() collects it, so the number cannot yet belong to
    // another process.
    kill(c.pid, SIGTERM);
    c.termSent = true;
  }
}

// Both limits count from the start of the shutdown, not from each other: by default SIGTERM goes
// out at 2000 ms and SIGKILL at 5000 ms, 3000 ms later.
void Supervisor::shutdownStep() {
  uint64_t since = nowMs() - shutdownAtMs_;
  if (!termPhaseDone_ && since >= timing_.termAfterMs) {
    termPhaseDone_ = true;
    for (unsigned i = 0; i < children_.size(); ++i) {
      Child& c = children_[i];
      if (c.pid > 0 && !c.termSent) {
        logLine("%s: still running after the shutdown command, sending SIGTERM", c.spec.name.c_str());
        kill(c.pid, SIGTERM);
        c.termSent = true;
      }
    }
  }
  if (!killPhaseDone_ && since >= timing_.killAfterMs) {
    killPhaseDone_ = true;
    for (unsigned i = 0; i < children_.size(); ++i) {
      Child& c = children_[i];
      if (c.pid > 0) {
        logLine("%s: still running, sending SIGKILL", c.spec.name.c_str());
        kill(c.pid, SIGKILL);
      }
    }
  }
}

int Supervisor::timeoutMs() const {
  uint64_t now = nowMs();
  uint64_t next = UINT64_MAX;
  if (shuttingDown_) {
    if (!termPhaseDone_) next = shutdownAtMs_ + timing_.termAfterMs;
    else if (!killPhaseDone_) next = shutdownAtMs_ + timing_.killAfterMs;
  } else {
    for (unsigned i = 0; i < children_.size(); ++i) {
      uint64_t at = children_[i].restartAtMs;
      if (at != 0 && at < next) next = at;
    }
    // A bus socket makes no signal: look again soon.
    if (stage_ < lastStage_ && now + 20 < next) next = now + 20;
  }
  // No deadline is pending, so poll waits for a signal without limit.
  if (next == UINT64_MAX) return -1;
  if (next <= now) return 0;
  uint64_t d = next - now;
  // The cap keeps the value within int; waking early does no harm, as the loop just computes the
  // rest again.
  return d > 60000 ? 60000 : int(d);
}

int Supervisor::run() {
  sigset_t mask, old;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // Blocked before the first start: signalfd delivers blocked signals, and a child that ends at
  // once leaves its SIGCHLD pending until the loop reads it.
  sigprocmask(SIG_BLOCK, &mask, &old);
  // Non-blocking, so the read loop below ends once the queue is empty; close-on-exec, so the
  // programs do not inherit the descriptor.
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    logLine("signalfd: %s", strerror(errno));
    return 1;
  }

  for (unsigned i = 0; i < children_.size(); ++i) {
    // The highest stage that holds a program, so a wait line with nothing below it adds no stage.
    if (children_[i].spec.stage > lastStage_) lastStage_ = children_[i].spec.stage;
    if (children_[i].spec.stage == 0) start(children_[i]);
  }
  stageAtMs_ = nowMs();
  advanceStage(stageAtMs_);

  // Having no children does not end the loop; a stop signal must have come first.
  while (!(shuttingDown_ && !anyRunning())) {
    pollfd p = {sfd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs());
    if (r < 0 && errno != EINTR) {
      logLine("poll: %s", strerror(errno));
      break;
    }
    if (r > 0) {
      signalfd_siginfo si;
      while (read(sfd, &si, sizeof si) == ssize_t(sizeof si)) {
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) beginShutdown();
      }
    }
    // Runs after the signals are read: if a stop signal and a child's end arrive together,
    // shuttingDown_ is already set and no restart is planned.
    reap();
    if (shuttingDown_) {
      shutdownStep();
      continue;
    }
    uint64_t now = nowMs();
    advanceStage(now);
    for (unsigned i = 0; i < children_.size(); ++i) {
      Child& c = children_[i];
      // Programs of a stage still held back also have pid 0, but their restart time is 0, so they
      // are not started here.
      if (c.pid == 0 && c.restartAtMs != 0 && c.restartAtMs <= now) start(c);
    }
  }
  reap();
  closeBus();
  close(sfd);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  logLine("all programs ended");
  return 0;
}

}  // namespace procman
