/*
 * Finds services by scanning the socket directory, connecting to each socket named by a plain
 * number, and looking up the listener's program in /proc. listServices puts each hit in its sorted
 * place in the running or the stale list, and formatServices turns the running list into a table
 * or JSON. The probe connection only tells whether someone listens and who; no message is sent
 * over it.
 */
#include "platform/console/servicelist.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/console/printer.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/services.h"

namespace zcon {

namespace {

// Decimal socket names only ("200"); the ".<pid>.tmp" names of a service
// that is binding are not yet in place.
bool serviceNumber(const char* name, unsigned& out) {
  // Refusing a leading zero gives each number one spelling, so a file named 0200 is not taken for
  // service 200. It also rules out 0.
  if (!*name || *name == '0') return false;
  unsigned long v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + unsigned(*p - '0');
    // Tested after every digit, so with a 64-bit unsigned long the next multiplication cannot
    // overflow, however long the name is.
    if (v > 0xffffffffUL) return false;
  }
  out = unsigned(v);
  return true;
}

// The base name of the program of `pid` (argv[0]), empty when unknown.
string programOf(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return string();
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  // A zombie, for one, has an empty cmdline; its name then stays unknown.
  if (n <= 0) return string();
  buf[n] = 0;  // argv[0] ends at its own NUL
  const char* slash = strrchr(buf, '/');
  return string(slash ? slash + 1 : buf);
}

enum class Probe { RUNNING, STALE, GONE };

// Connects to the socket and takes the listener's pid from the connection.
Probe probe(const string& path, int& pid) {
  pid = 0;
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // Equal length is refused too, because the path needs room for the NUL that the memset left
  // behind it.
  if (path.size() >= sizeof sa.sun_path) return Probe::GONE;
  memcpy(sa.sun_path, path.c_str(), path.size());
  // Non-blocking, so a listener with a full backlog makes connect fail at once instead of hanging
  // the listing. Such a service counts as RUNNING with pid 0.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::GONE;
  Probe r = Probe::RUNNING;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ucred cred;
    socklen_t len = sizeof cred;
    // On a connected stream socket the kernel reports the process that called listen, so the
    // service does not have to answer.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  } else if (errno == ECONNREFUSED) {
    r = Probe::STALE;
  } else if (errno == ENOENT) {
    r = Probe::GONE;  // removed while we looked
  }
  // Anything else (a full backlog, no permission): someone holds it; the
  // program stays unknown.
  close(fd);
  return r;
}

}  // namespace

bool listServices(vector<RunningService>& running, vector<unsigned>& stale) {
  string dir = zl::rootPath("/ram/zlbus");
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    unsigned service;
    if (!serviceNumber(e->d_name, service) || zl::isClientService(service)) continue;
    string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a socket is skipped.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    RunningService s;
    s.service = service;
    Probe p = probe(path, s.pid);
    if (p == Probe::GONE) continue;
    if (p == Probe::STALE) {
      size_t i = stale.size();
      stale.push_back(service);
      // readdir gives no useful order, so larger numbers move up one slot to make room: with 200
      // and 210 stored, 205 shifts 210 and lands between them.
      for (; i > 0 && stale[i - 1] > service; --i) stale[i] = stale[i - 1];
      stale[i] = service;
      continue;
    }
    if (s.pid > 0) s.program = programOf(s.pid);
    size_t i = running.size();
    running.push_back(s);
    for (; i > 0 && running[i - 1].service > service; --i) running[i] = running[i - 1];
    running[i] = s;
  }
  closedir(d);
  return true;
}

string formatServices(const vector<RunningService>& running, bool json) {
  string s = json ? string("[") : string("SERVICE  PROGRAM           PID\n");
  for (unsigned i = 0; i < running.size(); ++i) {
    const RunningService& r = running[i];
    if (json) {
      zl::appendf(s, "%s{\"service\":%u,\"program\":", i ? "," : "", r.service);
      if (r.program.empty())
        s += "null";
      else
        printJsonString(r.program, s);
      if (r.pid > 0)
        zl::appendf(s, ",\"pid\":%d}", r.pid);
      else
        s += ",\"pid\":null}";
    } else {
      // The widths are minimums: a program name over 17 characters pushes the pid to the right and
      // is not cut.
      zl::appendf(s, "%-8u %-17s ", r.service, r.program.empty() ? "-" : r.program.c_str());
      if (r.pid > 0)
        zl::appendf(s, "%d\n", r.pid);
      else
        s += "-\n";
    }
  }
  if (json) s += "]\n";
  return s;
}

}  // namespace zcon
