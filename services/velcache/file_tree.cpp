/*
 * Deletes directory trees through open descriptors, so that each entry is named relative to the
 * directory being read. emptyDirFd() does the recursion; removeTree() and emptyDir() open the top
 * directory for it and differ in whether that directory goes too.
 */
#include "services/velcache/file_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

unsigned emptyDirFd(int dirfd) {
  DIR* d = fdopendir(dirfd);
  if (!d) {
    close(dirfd);
    return 0;
  }
  unsigned removed = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (unlinkat(dirfd, e->d_name, 0) == 0) {
      ++removed;
      continue;
    }
    // Reached when the plain unlink failed, as it does for a directory. An entry that cannot be
    // opened as one stays and is not counted.
    int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    removed += emptyDirFd(sub);
    if (unlinkat(dirfd, e->d_name, AT_REMOVEDIR) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

bool removeTree(const string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  emptyDirFd(fd);
  return rmdir(path.c_str()) == 0;
}

bool emptyDir(const string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  emptyDirFd(fd);
  return true;
}
