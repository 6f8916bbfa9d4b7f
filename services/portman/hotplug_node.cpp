/*
 * Reads facts about a hot-plugged device from sysfs links, and makes or removes the device nodes
 * of its channels. linkName does the sysfs reading: only the last component of a link's target
 * counts. Node names come from nodePath alone, and removal compares against it, so a change of the
 * name form reaches both.
 */
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"
#include "services/portman/hotplug.h"

namespace portman {

namespace {
string linkName(const string& link) {
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the call above keeps one byte of the buffer free for it.
  if (n <= 0) return string();
  buf[n] = 0;
  const char* slash = strrchr(buf, '/');
  return string(slash ? slash + 1 : buf);
}
}  // namespace

dev_t noticeDevice(uint64_t v) { return dev_t(v); }

bool isTtyDevice(dev_t dev) {
  string link = zl::str("/sys/dev/char/%u:%u/subsystem", unsigned(major(dev)), unsigned(minor(dev)));
  return linkName(link) == "tty";
}

string driverOf(const string& sysPath) {
  if (sysPath.empty() || strstr(sysPath.c_str(), "..")) return string();
  string p = sysPath;
  if (p.c_str()[0] != '/') p = "/" + p;
  return linkName("/sys" + p + "/device/driver");
}

string nodePath(unsigned port, unsigned channel) {
  return zl::rootPath(zl::str("/dev/ttyUSB%u.%u", port, channel));
}

int makeNode(const string& path, dev_t dev) {
  unlink(path.c_str());
  zl::ensureParentDirs(path.c_str());
  if (mknod(path.c_str(), S_IFCHR | 0600, dev) != 0) return -errno;
  // The mode is exactly 0600, whatever the umask.
  chmod(path.c_str(), 0600);
  return 0;
}

bool removeOwnNode(const string& path, unsigned port, unsigned channel, uint32_t devnum) {
  if (path != nodePath(port, channel)) return false;
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a matching device fails the S_ISCHR test
  // and stays.
  if (lstat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || uint32_t(st.st_rdev) != devnum) return false;
  return unlink(path.c_str()) == 0;
}

}  // namespace portman
