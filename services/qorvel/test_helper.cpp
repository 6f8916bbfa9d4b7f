/*
 * Runs one bandwidth test by spreading its sockets over forked worker processes and merging what
 * they report. start() uses the settings as they stand, so they must be filled in first. From then
 * on tick() asks the workers for reports, onStatus() and onRecord() collect the answers in agg_,
 * and maybeComplete() closes the round, stores it in rx_ and sends the sum back to the workers.
 * result() reads the histories at the caller's own pace.
 */
#include "services/qorvel/test_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/qorvel/log.h"
#include "services/qorvel/proto.h"
#include "services/qorvel/worker.h"

namespace qorvel {

void History::add(const StatusRecord& r) {
  // Once the window is full, next points at its oldest entry, whose bytes leave the sum before
  // being overwritten. For instance, a window of 3 holding 10, 20 and 30 that receives 40 sums to
  // 90 and averages 30.
  if (count == WINDOW) windowSum -= window[next];
  else count++;
  window[next] = r.bytes;
  next = (next + 1) % WINDOW;
  windowSum += r.bytes;
  total += r.bytes;
  windowAvg = count ? windowSum / count : 0;
  // Divides by the sequence number rather than by the records seen, so a skipped sequence counts
  // as an interval with no bytes.
  totalAvg = r.sequence ? total / r.sequence : 0;
  pending.push_back(r);
  if (pending.size() > PENDING) pending.erase(pending.begin());
  last = r;
  any = true;
}

TestHelper::TestHelper(zl::Handler* owner, bool serverSide) : owner_(owner), server_(serverSide) {
  lastPoll_ = zl::getUptime();
  updatePrefix();
}

TestHelper::~TestHelper() { stop(); }

void TestHelper::updatePrefix() {
  string s("TestHelper");
  if (peer4) {
    IPAddr a{peer4};
    s += a.str();
  } else {
    s += peer6.str(true);
  }
  s += "-[";
  for (size_t i = 0; i < procs_.size(); i++) {
    if (i) s += ", ";
    s += zl::str("%d", int(procs_[i]->pid));
  }
  s += "]: ";
  prefix_ = s;
}

void TestHelper::touch() { lastPoll_ = zl::getUptime(); }

bool TestHelper::ownsPid(pid_t pid) const {
  for (const Proc* p : procs_)
    if (p->pid == pid) return true;
  return false;
}

vector<pid_t> TestHelper::pids() const {
  vector<pid_t> v;
  for (const Proc* p : procs_) v.push_back(p->pid);
  return v;
}

// Splits S items among n workers, with i running from 1 to n. Each range starts where the previous
// one ended, because both use the same rounded-down quotient: 10 sockets over 3 workers give 0-3,
// 3-6 and 6-10, end excluded.
void TestHelper::share(unsigned S, unsigned n, unsigned i, unsigned* from, unsigned* to) {
  *from = (i - 1) * S / n;
  *to = i * S / n;
}

// UDP runs in one process. For TCP the smaller of connections and CPUs decides, so 20 connections
// on 8 CPUs get 8 processes, and 0 connections still get one.
unsigned TestHelper::processCount(bool tcp, unsigned connections, unsigned cpus) {
  if (!tcp || cpus <= 1) return 1;
  unsigned n = connections < cpus ? connections : cpus;
  return n < 1 ? 1 : n;
}

// The CPUs the workers can run on: the online ones, or fewer when this
// process is bound to a subset (workers inherit the binding, and more
// workers than CPUs only take turns).
static unsigned usableCpus() {
  unsigned n = zl::getCpuCount();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int bound = CPU_COUNT(&set);
    if (bound > 0 && unsigned(bound) < n) n = unsigned(bound);
  }
  return n;
}

string TestHelper::programPath() {
  string p = zl::findFile("/zelu/bin/qorvel", true);
  if (!p.empty()) return p;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return string();
  buf[n] = 0;
  return string(buf);
}

bool TestHelper::start() {
  unsigned n = processCount(tcp, connections, usableCpus());
  updatePrefix();
  for (int fd : sockets) {
    fcntl(fd, F_SETFL, 0);
    int zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_DEBUG, &zero, sizeof zero);
  }
  infoLog() << prefix_ << "startTest processCount:" << n << endl;
  string program = programPath();
  startTime_ = zl::getUptime();
  // result() takes 0 as not started, so an uptime of 0 is moved to 1.
  if (!startTime_) startTime_ = 1;
  bool failed = program.empty();
  for (unsigned i = 1; i <= n && !failed; i++) {
    unsigned from, to;
    share(unsigned(sockets.size()), n, i, &from, &to);
    int st[2], ct[2];
    if (pipe2(st, O_CLOEXEC) != 0) {
      warnLog() << prefix_ << "rx pipe failed: " << errno << endl;
      failed = true;
      break;
    }
    if (pipe2(ct, O_CLOEXEC) != 0) {
      warnLog() << prefix_ << "tx pipe failed: " << errno << endl;
      ::close(st[0]);
      ::close(st[1]);
      failed = true;
      break;
    }
    WorkerArgs wa;
    wa.server = server_;
    wa.statusFd = st[1];
    wa.controlFd = ct[0];
    wa.count = connections;
    wa.tcp = tcp;
    wa.direction = direction;
    wa.minSize = txMin;
    wa.maxSize = txMax;
    wa.speed = txSpeed;
    for (unsigned k = from; k < to; k++) wa.sockets.push_back(sockets[k]);
    wa.random = random;
    if (!tcp) {
      wa.udpPort = udpPort;
      if (peer4) wa.peer.setIPv4(peer4);
      else wa.peer = peer6;
      sockaddr_storage ss;
      socklen_t sl = sizeof ss;
      memset(&ss, 0, sizeof ss);
      getsockname(sockets[0], reinterpret_cast<sockaddr*>(&ss), &sl);
      wa.local = *reinterpret_cast<sockaddr*>(&ss);
      wa.scope = scope;
      // An IPv4 peer of an IPv6 socket: its local address is mapped already.
    }
    vector<string> argv = workerArgv(program, wa);
    pid_t pid = fork();
    if (pid < 0) {
      ::close(st[0]);
      ::close(st[1]);
      ::close(ct[0]);
      ::close(ct[1]);
      failed = true;
      break;
    }
    if (pid == 0) {
      // Of descriptors 3 to 1023 the worker keeps its two pipe ends and its own sockets. A copy of
      // a sibling's socket would keep that connection open after the sibling closed it.
      for (int fd = 3; fd < 1024; fd++) {
        bool keep = fd == st[1] || fd == ct[0];
        for (int s : wa.sockets) keep = keep || fd == s;
        if (!keep) ::close(fd);
      }
      // The inherited ends must survive the exec.
      fcntl(st[1], F_SETFD, 0);
      fcntl(ct[0], F_SETFD, 0);
      for (int s : wa.sockets) fcntl(s, F_SETFD, 0);
      vector<char*> av;
      for (string& s : argv) av.push_back(const_cast<char*>(s.c_str()));
      av.push_back(nullptr);
      execv(av[0], av.data());
      // Reached only when the exec fails. _exit() skips the exit handlers and buffers copied from
      // the parent, which notices the failure as an end of the status pipe.
      _exit(1);
    }
    ::close(st[1]);
    ::close(ct[0]);
    // With st[1] closed here, only the worker holds the writing end, so its death ends the status
    // pipe.
    Proc* p = new Proc;
    p->pid = pid;
    p->status = st[0];
    p->control = ct[1];
    fcntl(p->status, F_SETFL, O_NONBLOCK);
    fcntl(p->control, F_SETFL, O_NONBLOCK);
    procs_.push_back(p);
    updatePrefix();
    string list;
    for (int s : wa.sockets) list += zl::str(" %d", s);
    infoLog() << prefix_ << "new test pid: " << int(pid) << " tcps:" << list << endl;
    zl::getRunner()->addSocket(p->status, zl::ThinRunner::READ, [this](int fd, unsigned) { onStatus(fd); });
  }
  if (failed) {
    status = ST_NO_WORKER;
    return false;
  }
  status = ST_RUNNING;
  // The workers hold their own copies by now. Clearing the list keeps stop() from closing
  // descriptor numbers that may have been reused.
  for (int fd : sockets) ::close(fd);
  sockets.clear();
  timer_ = zl::getRunner()->addTimer(100, [this] { tick(); });
  return true;
}

void TestHelper::closeProc(Proc& p, bool killIt) {
  if (killIt && p.pid > 0) {
    infoLog() << prefix_ << "killing pid: " << int(p.pid) << endl;
    ::kill(p.pid, SIGKILL);
  }
  if (p.status >= 0) {
    // Unregistered before the close, since the number can be reused at once by another descriptor.
    // The -1 keeps a stop() after halt() from closing it again.
    zl::getRunner()->removeSocket(p.status);
    ::close(p.status);
    p.status = -1;
  }
  if (p.control >= 0) {
    ::close(p.control);
    p.control = -1;
  }
}

void TestHelper::stop() {
  for (Proc* p : procs_) {
    closeProc(*p, true);
    delete p;
  }
  procs_.clear();
  for (int fd : sockets) ::close(fd);
  sockets.clear();
  if (timer_) zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
  if (loadPending_ && owner_) owner_->cancelPost(loadPost_);
  loadPending_ = false;
  rx_.clear();
  tx_.clear();
}

void TestHelper::tick() {
  timer_ = zl::getRunner()->addTimer(100, [this] { tick(); });
  if (!loadPending_ && owner_ && owner_->registered()) {
    zl::message req;
    vector<uint32_t> to;
    to.push_back(24);
    to.push_back(2);
    req.set(SYS_TO, to);
    req.set(SYS_CMD, uint32_t(CMD_GET));
    loadPending_ = true;
    loadPost_ = owner_->postMessage(req, 6000, [this](const zl::message& rep) {
      loadPending_ = false;
      localCpu_ = zl::isError(rep) || !rep.has(zl::u32_id(9)) ? uint32_t(StatusRecord::CPU_UNKNOWN)
                                                               : rep.get(zl::u32_id(9), 0u);
      // CPU_UNKNOWN is 0xffffffff and would pass the test against 90, so it is ruled out first.
      if (localCpu_ != StatusRecord::CPU_UNKNOWN && localCpu_ > 90) cpuWarning_ = true;
      maybeComplete();
    });
  }
  StatusRecord req = makeStatus(StatusRecord::REQUEST, 0, 0, 0, StatusRecord::CPU_UNKNOWN);
  for (Proc* p : procs_)
    if (p->control >= 0 && ::write(p->control, &req, sizeof req) != ssize_t(sizeof req)) {
      // A worker that went away is seen on its status pipe.
    }
  // Resets the totals after the requests went out, which is early enough because the loop handles
  // the answers after tick() returns. A round still incomplete at this point is discarded.
  agg_.kind = StatusRecord::RECV;
  agg_.bytes = 0;
  agg_.lost = 0;
  reports_ = 0;
}

void TestHelper::onStatus(int fd) {
  Proc* p = nullptr;
  for (Proc* q : procs_)
    if (q->status == fd) p = q;
  if (!p) return;
  vector<StatusRecord> got;
  bool ok = p->reader.readFrom(fd, [&got](const StatusRecord& r) { got.push_back(r); });
  for (const StatusRecord& r : got) onRecord(r);
  if (!ok) pipeFailed();
}

void TestHelper::halt() {
  // Closes the workers but keeps their Proc entries and the histories, so result() can still
  // report the figures and ownsPid() still knows the pids.
  for (Proc* p : procs_) closeProc(*p, true);
  if (timer_) zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
  if (loadPending_ && owner_) owner_->cancelPost(loadPost_);
  loadPending_ = false;
}

void TestHelper::pipeFailed() {
  warnLog() << prefix_ << "status pipe ended" << endl;
  status = ST_PIPE_FAILED;
  // The test is over: its other workers go too, so nothing hangs on them.
  halt();
  if (onPipeFailed) {
    // Runs a copy, since destroying this object would otherwise destroy the function while it
    // executes.
    function<void()> cb = onPipeFailed;
    cb();  // may destroy this object
  }
}

void TestHelper::onRecord(const StatusRecord& r) {
  if (r.kind == StatusRecord::RECV) {
    agg_.sequence = r.sequence;
    // RECV records are each worker's share and are added up: 600 and 400 bytes make 1000 for the
    // round.
    agg_.bytes += r.bytes;
    agg_.lost += r.lost;
    reports_++;
    maybeComplete();
  } else if (r.kind == StatusRecord::SEND) {
    // SEND records are not summed: when several workers deliver the same sequence, the first one
    // counts and the rest are ignored.
    if (!tx_.any || r.sequence > tx_.last.sequence) {
      tx_.add(r);
      if (r.cpu != StatusRecord::CPU_UNKNOWN && r.cpu > 90) cpuWarning_ = true;
    }
  }
}

void TestHelper::maybeComplete() {
  // Waits for as many reports as there are workers and for the CPU load, whichever comes last.
  // Resetting reports_ then keeps the round from completing twice.
  if (loadPending_ || procs_.empty() || reports_ < procs_.size()) return;
  reports_ = 0;
  agg_.cpu = localCpu_;
  rx_.add(agg_);
  for (Proc* p : procs_)
    if (p->control >= 0 && ::write(p->control, &agg_, sizeof agg_) != ssize_t(sizeof agg_)) {
      // Seen on the status pipe.
    }
}

zl::message TestHelper::result() {
  touch();
  zl::message m;
  bool txing = (direction & 512) != 0;
  bool rxing = (direction & 256) != 0;
  // Hands out each record once, as bytes times 8, so two callers polling the same test would each
  // get only part of the series. Sequence 0 is skipped.
  auto drain = [](History& h, zl::u64_array_id rates, zl::u32_array_id seqs, zl::message& out) {
    vector<uint64_t> r;
    vector<uint32_t> s;
    for (const StatusRecord& rec : h.pending) {
      if (rec.sequence == 0) continue;
      r.push_back(rec.bytes * 8);
      s.push_back(rec.sequence);
    }
    h.pending.clear();
    out.set(rates, r);
    out.set(seqs, s);
  };
  if (txing) drain(tx_, zl::u64_array_id(1), zl::u32_array_id(4), m);
  if (rxing) drain(rx_, zl::u64_array_id(11), zl::u32_array_id(14), m);
  m.set(zl::u32_id(20), status);
  if (startTime_) m.set(zl::u32_id(21), zl::getUptime() - startTime_);
  if (txing) {
    m.set(zl::u64_id(51), tx_.last.bytes * 8);
    m.set(zl::u64_id(52), tx_.windowAvg * 8);
    m.set(zl::u64_id(53), tx_.totalAvg * 8);
    m.set(zl::u32_id(54), tx_.last.sequence);
    if (!tcp) {
      m.set(zl::u32_id(41), uint32_t(txMin));
      m.set(zl::u32_id(42), uint32_t(txMax));
    }
  }
  if (rxing) {
    m.set(zl::u64_id(61), rx_.last.bytes * 8);
    m.set(zl::u64_id(62), rx_.windowAvg * 8);
    m.set(zl::u64_id(63), rx_.totalAvg * 8);
    m.set(zl::u32_id(64), rx_.last.sequence);
    if (!tcp) {
      m.set(zl::u32_id(72), rx_.last.lost);
      if (peerMin || peerMax) {
        m.set(zl::u32_id(43), uint32_t(peerMin));
        m.set(zl::u32_id(44), uint32_t(peerMax));
      }
    }
  }
  m.set(zl::u32_id(31), uint32_t(tcp ? 1 : 0));
  m.set(zl::bool_id(40), random);
  m.set(zl::u32_id(32), direction);
  if (txSpeed) m.set(zl::u64_id(36), txSpeed);
  if (peerSpeed) m.set(zl::u64_id(37), peerSpeed);
  m.set(zl::string_id(33), user);
  m.set(zl::u32_id(45), connections);
  if (peer4) m.set(zl::be32_id(30), peer4);
  else m.set(zl::addr6_id(46), peer6);
  // CPU figures are withheld until sequence 3. SpeedTest averages field 80 as the local load and
  // 81 as the remote one.
  if (rx_.last.sequence > 2) {
    if (rx_.last.cpu != StatusRecord::CPU_UNKNOWN) m.set(zl::u32_id(80), rx_.last.cpu);
    if (tx_.any && tx_.last.cpu != StatusRecord::CPU_UNKNOWN) m.set(zl::u32_id(81), tx_.last.cpu);
  }
  if (cpuWarning_) {
    vector<string> notes;
    notes.push_back(string(
        "results can be limited by cpu, note that traffic generation/termination performance might not be "
        "representative of forwarding performance"));
    m.set(STD_NOTES, notes);
  }
  // Any status but these two means the test is over.
  if (status != ST_NEGOTIATING && status != ST_RUNNING) m.set(STD_FINAL, true);
  return m;
}

}  // namespace qorvel
