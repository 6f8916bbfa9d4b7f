#include "services/vossa/dirs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vossa {

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}
}  // namespace

void removeTree(const string& realPath) { nftw(realPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

vector<string> listDirectory(const string& realPath) {
  vector<string> out;
  DIR* d = opendir(realPath.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    string n(e->d_name);
    if (n == "." || n == "..") continue;
    out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const string& a, const string& b) { return a.compare(b) < 0; });
  return out;
}

bool writePrivateFile(const string& realPath, const void* data, unsigned len) {
  string tmp = realPath + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (ok && len) {
    ssize_t w = write(fd, p, len);
    ok = w > 0;
    if (ok) {
      p += w;
      len -= unsigned(w);
    }
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), realPath.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  int slash = string_view(realPath).rfind('/');
  string dir = slash > 0 ? string(realPath, 0, unsigned(slash)) : string(".");
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

namespace {
bool writeAll(int fd, const string& text) {
  const char* p = text.data();
  size_t len = text.size();
  while (len) {
    ssize_t w = write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    len -= size_t(w);
  }
  return true;
}

// Cleared once making or linking an unnamed file fails for a reason of the
// file system or the process (no O_TMPFILE, no right to link by
// descriptor), so later files go the named way at once.
bool unnamedWorks = true;

// Errors of this directory or this disk, which the named way meets too.
bool workingDirectoryError(int e) { return e == ENOENT || e == ENOTDIR || e == ENOSPC || e == EDQUOT || e == EROFS || e == EIO; }

// The file written unnamed in its directory and linked under its name once
// complete: a new file needs no temporary name to make, rename or leave
// behind after a crash; an existing one is replaced by a rename from a
// temporary name linked to the finished file. False: not possible here.
bool writeUnnamed(const string& realPath, const string& text) {
  if (!unnamedWorks) return false;
  int slash = string_view(realPath).rfind('/');
  string dir = slash > 0 ? string(realPath, 0, unsigned(slash)) : string(".");
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (!workingDirectoryError(errno)) unnamedWorks = false;
    return false;
  }
  bool ok = writeAll(fd, text);
  if (ok && linkat(fd, "", AT_FDCWD, realPath.c_str(), AT_EMPTY_PATH) != 0) {
    if (errno == EEXIST) {
      string tmp = realPath + ".tmp";
      ::unlink(tmp.c_str());
      ok = linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0 && rename(tmp.c_str(), realPath.c_str()) == 0;
      if (!ok) ::unlink(tmp.c_str());
    } else {
      if (!workingDirectoryError(errno)) unnamedWorks = false;
      ok = false;
    }
  }
  close(fd);
  return ok;
}
}  // namespace

bool replaceFile(const string& realPath, const string& text) {
  if (writeUnnamed(realPath, text)) return true;
  string tmp = realPath + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text);
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), realPath.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

void removeTempFiles(const string& realDir) {
  for (const string& n : listDirectory(realDir))
    if (string_view(n).find(".tmp") >= 0) unlink((realDir + "/" + n).c_str());
}

}  // namespace vossa
