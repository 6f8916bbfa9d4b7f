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

bool replaceFile(const string& realPath, const string& text) {
  string tmp = realPath + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t len = text.size();
  bool ok = true;
  while (ok && len) {
    ssize_t w = write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) {
      p += w;
      len -= size_t(w);
    }
  }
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
