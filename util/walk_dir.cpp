/*
 * Reads a directory with getdents64, reports its entries to the callback and remembers the
 * subdirectories to enter. Recursion starts only after the descriptor is closed, so depth does not
 * use up descriptors, and a stop is passed up through each level.
 */
#include "util/walk_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/vector.h"

namespace {

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

int walkDir(const string& dir,
            function_ref<LoopCtrl(const string& dir, string name, unsigned short mode, unsigned long long size)> fn) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened counts as empty, and the walk goes on.
  if (fd < 0) return 0;
  vector<string> subdirs;
  alignas(8) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const LinuxDirent64* d = reinterpret_cast<const LinuxDirent64*>(buf + off);
      // Advance before the skips below, or a skipped entry would be read again forever.
      off += d->d_reclen;
      if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
      struct stat st;
      // A symbolic link is examined itself, so a link to a directory is not entered and cannot
      // cause a loop.
      if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      int answer = fn(dir, string(d->d_name), (unsigned short)st.st_mode, (unsigned long long)st.st_size);
      if (answer == LOOP_STOP) {
        close(fd);
        return LOOP_STOP;
      }
      if (answer == LOOP_CONTINUE && S_ISDIR(st.st_mode)) subdirs.push_back(string(d->d_name));
    }
  }
  close(fd);
  for (const string& sub : subdirs) {
    string path = dir;
    path.append("/");
    path.append(sub);
    if (walkDir(path, fn) == LOOP_STOP) return LOOP_STOP;
  }
  return 0;
}
