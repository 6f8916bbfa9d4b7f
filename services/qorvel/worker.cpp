/*
 * Turns a worker's settings into a command line and back, and carries status records between the
 * worker loops and their pipes. runWorker parses the arguments, makes the control pipe
 * non-blocking, then hands one WorkerIo to the TCP or UDP loop, whose result becomes the exit
 * status. The loop takes control records through readControl and sends its measurements out
 * through report.
 */
#include "services/qorvel/worker.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/format.h"
#include "services/qorvel/log.h"
#include "services/qorvel/proto.h"

namespace qorvel {

// The clock is monotonic, so setting the system time does not disturb intervals; only differences
// between two values mean anything.
uint64_t nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// 1500000 is divided twice and gives "1.5M"; the caller adds "bps". Division stops at T, so larger
// rates just get more digits.
string rateText(uint64_t bps) {
  const char* units[] = {"", "k", "M", "G", "T"};
  double v = double(bps);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    u++;
  }
  return zl::str("%.1f%s", v, units[u]);
}

// Fills a local copy first, so *out is untouched when the result is false.
bool parseWorkerArgs(int argc, char** argv, WorkerArgs* out) {
  if (argc <= 11) return false;
  WorkerArgs a;
  a.server = atoi(argv[1]) == 1;
  a.statusFd = atoi(argv[2]);
  a.controlFd = atoi(argv[3]);
  int count = atoi(argv[4]);
  a.count = count < 1 ? 1 : unsigned(count);
  a.tcp = atoi(argv[5]) == 1;
  a.direction = uint32_t(atoi(argv[6]));
  int mn = atoi(argv[7]), mx = atoi(argv[8]);
  if (mn < 0 || mx < 0 || mx > 65535) return false;
  a.minSize = unsigned(mn);
  a.maxSize = unsigned(mx);
  long long sp = atoll(argv[9]);
  a.speed = sp < 0 ? 0 : uint64_t(sp);
  int i = 10;
  // "-1" is tested before the number is converted, so it ends the list while other negative values
  // reject the command line.
  for (; i < argc && strcmp(argv[i], "-1") != 0; i++) {
    int fd = atoi(argv[i]);
    if (fd < 0) return false;
    a.sockets.push_back(fd);
  }
  if (i >= argc || a.sockets.empty()) return false;
  i++;
  if (i >= argc) return false;
  a.random = atoi(argv[i++]) == 1;
  if (!a.tcp) {
    // With one socket, i is 13 here, so a UDP command line needs 17 arguments.
    if (i + 4 > argc) return false;
    a.udpPort = unsigned(atoi(argv[i++]));
    const char* peer = argv[i++];
    const char* local = argv[i++];
    // An address that does not parse becomes the default IPAddr6 instead of rejecting the command
    // line.
    if (!a.peer.fromStr(peer, unsigned(strlen(peer)))) a.peer = IPAddr6();
    if (!a.local.fromStr(local, unsigned(strlen(local)))) a.local = IPAddr6();
    a.scope = unsigned(atoi(argv[i++]));
  }
  if (a.direction != DIR_RECV && a.direction != DIR_SEND && a.direction != DIR_BOTH) return false;
  if (a.minSize > a.maxSize) return false;
  *out = a;
  return true;
}

// The order must match parseWorkerArgs, which reads by position.
vector<string> workerArgv(const string& program, const WorkerArgs& a) {
  vector<string> v;
  v.push_back(program);
  v.push_back(zl::str("%d", a.server ? 1 : 0));
  v.push_back(zl::str("%d", a.statusFd));
  v.push_back(zl::str("%d", a.controlFd));
  v.push_back(zl::str("%u", a.count));
  v.push_back(zl::str("%d", a.tcp ? 1 : 0));
  v.push_back(zl::str("%u", a.direction));
  v.push_back(zl::str("%u", a.minSize));
  v.push_back(zl::str("%u", a.maxSize));
  v.push_back(zl::str("%llu", (unsigned long long)a.speed));
  for (int fd : a.sockets) v.push_back(zl::str("%d", fd));
  v.push_back(string("-1"));
  v.push_back(zl::str("%d", a.random ? 1 : 0));
  if (!a.tcp) {
    v.push_back(zl::str("%u", a.udpPort));
    v.push_back(a.peer.str(false));
    v.push_back(a.local.str(false));
    v.push_back(zl::str("%u", a.scope));
  }
  return v;
}

WorkerIo::WorkerIo(const WorkerArgs& a) : a_(a) {
  const char* dir = a.direction == DIR_SEND ? "send" : a.direction == DIR_RECV ? "recv" : "both";
  prefix_ = zl::str("test%u-%s-%s: ", unsigned(getpid()), a.tcp ? "tcp" : "udp", dir);
}

// The logged rate is bytes times 8, which is per second only if the record covers one second:
// 125000 bytes show as 1.0Mbps.
bool WorkerIo::report(const StatusRecord& r) {
  infoLog() << prefix_ << "local report " << (r.kind == StatusRecord::SEND ? "tx" : "rx") << " @" << r.sequence << " "
            << rateText(r.bytes * 8) << "bps lost:" << r.lost << " cpu:" << r.cpu << endl;
  ssize_t n;
  do {
    n = ::write(a_.statusFd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n != ssize_t(sizeof r)) {
    warnLog() << prefix_ << "write status pipe: " << strerror(errno) << endl;
    return false;
  }
  return true;
}

// One read may bring several records, which are handed out in arrival order. Callers should repeat
// until 0, because poll does not wake for records already in queued_.
int WorkerIo::readControl(StatusRecord* r) {
  if (queued_.empty()) {
    bool ok = reader_.readFrom(a_.controlFd, [this](const StatusRecord& rec) { queued_.push_back(rec); });
    if (!ok) {
      warnLog() << prefix_ << "rx pipe bad recv" << endl;
      return -1;
    }
  }
  if (queued_.empty()) return 0;
  *r = queued_[0];
  queued_.erase(queued_.begin());
  return 1;
}

int runWorker(int argc, char** argv) {
  WorkerArgs a;
  if (!parseWorkerArgs(argc, argv, &a)) {
    cerr << "qorvel: not a worker command line" << endl;
    return 1;
  }
  // The loops read the control pipe only when it is ready, and then until
  // it has nothing more.
  int fl = fcntl(a.controlFd, F_GETFL);
  if (fl < 0 || fcntl(a.controlFd, F_SETFL, fl | O_NONBLOCK) != 0) {
    cerr << "qorvel: bad control pipe" << endl;
    return 1;
  }
  // The TCP loop keeps references to io and its arguments, so io must outlive the loop.
  WorkerIo io(a);
  return a.tcp ? runTcpWorker(io) : runUdpWorker(io);
}

}  // namespace qorvel
