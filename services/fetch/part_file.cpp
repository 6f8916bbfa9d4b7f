/*
 * Creates, publishes and cleans up the temporary files of downloads. openPartFile() prefers an
 * unnamed file and falls back to a random name; commitPartFile() gives an unnamed file such a name
 * first, then renames it over the target. Both work relative to a directory descriptor, so the
 * file stays in the directory that was opened. removeStaleParts() finds leftovers purely by
 * isPartName(), so it must run before any download starts, as main() does, and any change to the
 * name pattern must be made there too.
 */
#include "services/fetch/part_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"

namespace fetch {

static const char kPrefix[] = ".fetch-";
static const char kSuffix[] = ".part";
static const unsigned kRandomChars = 6;
// Directory levels below the file area that the clean-up looks into.
static const unsigned kMaxDepth = 16;

static bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static string randomPartName() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char r[kRandomChars];
  if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) {
    // Without the random source the names still differ within a run.
    static unsigned counter = 0;
    unsigned v = unsigned(::getpid()) * 2654435761u + ++counter * 40503u;
    for (unsigned i = 0; i < kRandomChars; ++i, v /= 7) r[i] = (unsigned char)(v + i * 31);
  }
  string name = kPrefix;
  // Uniqueness does not rest on these characters: O_EXCL and linkat() refuse a name in use, and
  // the callers then try another.
  for (unsigned char c : r) name.push_back(kChars[c % 62]);
  name += kSuffix;
  return name;
}

int openPartFile(int dirFd, string* name) {
  name->clear();
  int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  // fchmod() gives the file mode 0644 even where the umask took bits from the mode passed to open.
  if (fd >= 0) {
    ::fchmod(fd, 0644);
    return fd;
  }
  // These errors can mean that the kernel or file system has no O_TMPFILE; others, such as a full
  // disk, would hit a named file as well.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT && errno != EINVAL) return -1;
  for (int tries = 0; tries < 100; ++tries) {
    string n = randomPartName();
    fd = ::openat(dirFd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);
      *name = n;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Gives the unnamed file `fd` a temporary name in `dirFd`.
static bool linkUnnamed(int fd, int dirFd, string* name) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (int tries = 0; tries < 100; ++tries) {
    string n = randomPartName();
    // Linking by descriptor can need a privilege, so the /proc path is the second way. It is
    // skipped on EEXIST, where only a new name helps.
    if (::linkat(fd, "", dirFd, n.c_str(), AT_EMPTY_PATH) == 0 ||
        (errno != EEXIST && ::linkat(AT_FDCWD, proc, dirFd, n.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
      *name = n;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool commitPartFile(int fd, int dirFd, const string& partName, const string& target) {
  string name = partName;
  if (name.empty() && !linkUnnamed(fd, dirFd, &name)) return false;
  // linkat() cannot replace an existing file but a rename can, in one step, so the target is
  // either the old file or the complete new one.
  if (::renameat(dirFd, name.c_str(), dirFd, target.c_str()) == 0) return true;
  int e = errno;
  ::unlinkat(dirFd, name.c_str(), 0);
  errno = e;
  return false;
}

bool isPartName(const string& name) {
  unsigned pre = sizeof kPrefix - 1, suf = sizeof kSuffix - 1;
  if (name.size() == pre + kRandomChars + suf && memcmp(name.data(), kPrefix, pre) == 0 &&
      memcmp(name.data() + pre + kRandomChars, kSuffix, suf) == 0) {
    for (unsigned i = 0; i < kRandomChars; ++i)
      if (!isNameChar(name[pre + i])) return false;
    return true;
  }
  // ".NAME.part-XXXXXX", as mkstemp completed it.
  static const char kOld[] = ".part-";
  unsigned old = sizeof kOld - 1;
  // At least one character must stand between the dot and ".part-": the shortest match,
  // ".a.part-Ab12Cd", has 2 + 6 + 6 = 14 characters.
  if (name.size() < 2 + old + kRandomChars || name[0] != '.') return false;
  unsigned at = name.size() - kRandomChars - old;
  if (memcmp(name.data() + at, kOld, old) != 0) return false;
  for (unsigned i = name.size() - kRandomChars; i < name.size(); ++i)
    if (!isNameChar(name[i])) return false;
  return true;
}

// Takes over dirFd and closes it on every path, through closedir() once fdopendir() succeeded. The
// area is depth 0, so directories at depth 16 are the last ones read.
static unsigned removeIn(int dirFd, unsigned depth) {
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return 0;
  }
  unsigned removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    string name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && isPartName(name)) {
      if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) removed += removeIn(sub, depth + 1);
    }
  }
  ::closedir(d);
  return removed;
}

unsigned removeStaleParts(const string& area) {
  int fd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned n = removeIn(fd, 0);
  if (n) cout << "removed " << n << " stale temporary files" << endl;
  return n;
}

}  // namespace fetch
