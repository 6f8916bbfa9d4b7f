/*
 * Decides when a UPS on battery powers the router down, and carries it out. powerAction checks
 * runtimeLeft, or the low-battery conditions, then writes the power-state file and only afterwards
 * sends the request. A failed write is printed but does not hold the request back.
 */
#include "services/ups/policy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/ups/ups.h"

namespace ups {

namespace {

const uint32_t CMD_POWER_DOWN = 5;

// Writes the file whole through a temporary file and a rename, so a reader
// sees the old line or the new one. False with errno.
bool writeAtomically(const string& path, const string& text) {
  // Kept beside the target, because rename works only within one filesystem.
  string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::fchmod(fd, 0644);
  const char* p = text.data();
  size_t left = text.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close and unlink may overwrite errno before the caller reads it.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  if (::fsync(fd) < 0 || ::close(fd) < 0 || ::rename(tmp.c_str(), path.c_str()) < 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return false;
  }
  return true;
}

}  // namespace

uint32_t runtimeLeft(const Ups& u, bool print) {
  if (u.onLine() || u.onBatterySince == 0) return RUNTIME_NONE;
  uint32_t elapsed = zl::getUptime() - u.onBatterySince;
  uint32_t offline = RUNTIME_NONE;
  // An offline time of 0 means no such limit. With 300 set, 120 seconds on battery leave 180; past
  // 300 the result stays 0 instead of wrapping.
  if (u.offline != 0) offline = u.offline < elapsed ? 0 : u.offline - elapsed;
  uint32_t runtime = u.values.get(K_RUNTIME, 0u);
  uint32_t rt = RUNTIME_NONE;
  // A run time of 0 counts as not known and sets no limit. With 500 reported and a minimum of 180,
  // 320 remain.
  if (runtime != 0 && u.minRuntime != RUNTIME_NONE) rt = runtime < u.minRuntime ? 0 : runtime - u.minRuntime;
  // The nearer limit wins; this relies on RUNTIME_NONE comparing above any real time.
  uint32_t left = rt < offline ? rt : offline;
  if (print) {
    // "min rt" prints the time left above the minimum, and "offline" the time already spent on
    // battery.
    cout << "runtime check (min rt: " << rt << ", left rt: " << runtime << ", max ups: " << offline
         << ", offline: " << elapsed << ")";
    if (left == 0) cout << ", hibernating...";
    cout << endl;
  }
  return left;
}

string powerLine(const Ups& u) {
  string line = u.isUsb() ? "usb" : "serial";
  line += " ";
  line += u.portText;
  line += "\n";
  return line;
}

void powerAction(Ups& u, bool lowBattery) {
  if (!lowBattery) {
    if (runtimeLeft(u, true) != 0) return;
  } else if (u.onLine() || u.onBatterySince == 0 || u.minRuntime != RUNTIME_NONE || u.offline != 0) {
    cout << "low batt ignored" << endl;
    return;
  }
  string path = zl::rootPath("/ram/POWER");
  const char* type = u.isUsb() ? "usb" : "serial";
  if (!writeAtomically(path, powerLine(u)))
    cout << "UPS: USB: unable to open: " << path << ", " << strerror(errno) << endl;
  else
    cout << "wrote: " << path << ", ups type: " << type << " upsStrPort: " << u.portText << endl;
  // Without a bus the file is still written, but no request goes out.
  if (!u.bus) return;
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{24});
  req.set(SYS_CMD, CMD_POWER_DOWN);
  u.bus->exchangeMessage(req, 6000);
}

}  // namespace ups
