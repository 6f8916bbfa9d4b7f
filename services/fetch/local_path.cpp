#include "services/fetch/local_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "core/vector.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/userpath.h"
#include "platform/qmsg/util.h"
#include "services/fetch/text.h"

namespace fetch {

// Policy bits of the caller that file access needs.
static const uint32_t kPolicyRead = 0x40, kPolicyWrite = 0x80, kPolicySensitive = 0x4000, kPolicyFiles = 0x10;

static bool isDirectory(const string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// realpath of an existing directory.
static bool resolveDir(const string& dir, string* out) {
  char buf[PATH_MAX];
  if (!::realpath(dir.c_str(), buf)) {
    cout << "realpath " << dir << ": " << strerror(errno) << endl;
    return false;
  }
  *out = string(buf);
  return true;
}

// realpath of `parent`/`name` (parent resolved), making the directory in
// the parent opened without links when it does not exist yet.
static bool resolveSubdir(const string& parent, const string& name, string* out) {
  int pfd = openRealPath(parent, O_PATH | O_DIRECTORY);
  if (pfd < 0) {
    cout << "open " << parent << ": " << strerror(errno) << endl;
    return false;
  }
  if (::mkdirat(pfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
    cout << "mkdir " << parent << "/" << name << ": " << strerror(errno) << endl;
    ::close(pfd);
    return false;
  }
  ::close(pfd);
  return resolveDir(parent + "/" + name, out);
}

// True when the resolved `path` is `base` or lies below it.
static bool within(const string& path, const string& base) {
  return path.size() >= base.size() && memcmp(path.data(), base.data(), base.size()) == 0 &&
         (path.size() == base.size() || path[base.size()] == '/' || base == "/");
}

// The system's own directory `path`, made when missing, resolved.
static bool systemDir(const string& path, string* out) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    cout << "mkdir " << path << ": " << strerror(errno) << endl;
    return false;
  }
  return resolveDir(path, out);
}

static string lastComponent(const string& remote) {
  int slash = rfindChar(remote, '/');
  string name = slash >= 0 ? remote.substr(unsigned(slash) + 1) : remote;
  return name.empty() ? string("file") : name;
}

bool chooseLocalFile(const string& localIn, const string& remote, bool download, uint32_t policy, LocalFile* out,
                     string* error) {
  string area = zl::rootPath("/flash/rw/pckg");
  string local = localIn;
  if (local.empty() || local.back() == '/' || isDirectory(area + "/" + local)) {
    if (local.empty() || local.back() != '/') local += "/";
    local += lastComponent(remote);
  }
  string path;
  if (download) {
    vector<string> parts;
    string cur;
    for (char c : local) {
      if (c == '/') {
        if (!cur.empty()) parts.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) parts.push_back(cur);
    if (parts.empty() || parts.back() == "." || parts.back() == "..") {
      *error = "invalid dst-path";
      return false;
    }
    string dir;
    if (!systemDir(zl::rootPath("/flash"), &dir) || !systemDir(zl::rootPath("/flash/rw"), &dir) ||
        !systemDir(area, &dir) || !verifyFullUserFilePath(dir)) {
      *error = "invalid dst-path";
      return false;
    }
    for (unsigned i = 0; i + 1 < parts.size(); ++i) {
      if (!resolveSubdir(dir, parts[i], &dir) || !verifyFullUserFilePath(dir)) {
        *error = "invalid dst-path";
        return false;
      }
    }
    path = dir + "/" + parts.back();
    if (!(policy & kPolicyWrite)) path.clear();
    if (!path.empty() && ((policy & kPolicySensitive) || !isSensitiveFile(path)) && (policy & kPolicyFiles)) {
      // The checked directory itself, whatever its path names later.
      out->dir = OwnedFd(openRealPath(dir, O_RDONLY | O_DIRECTORY));
      if (!out->dir.valid()) {
        cout << "open " << dir << ": " << strerror(errno) << endl;
        *error = "invalid dst-path";
        return false;
      }
      out->name = parts.back();
    }
  } else {
    path = lookupUserFile(local);
    if (path.empty()) {
      *error = "invalid src-path";
      return false;
    }
    if (!(policy & kPolicyRead)) path.clear();
  }
  if (path.empty() || (!(policy & kPolicySensitive) && isSensitiveFile(path)) || !(policy & kPolicyFiles)) {
    *error = "cannot open file: permission denied";
    return false;
  }
  if (!download) {
    // The file is opened now, by its resolved path with no link on the way:
    // the upload sends this file, not what the path names when the server is
    // ready.
    char real[PATH_MAX];
    string base;
    int fd = -1;
    if (::realpath(path.c_str(), real) && resolveDir(zl::userFileRoot(), &base)) {
      if (within(string(real), base))
        fd = openRealPath(string(real), O_RDONLY | O_NONBLOCK);
      else
        errno = EACCES;  // a link swapped in since the name was checked
    }
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
      errno = EISDIR;
    }
    if (fd < 0) {
      int e = errno;
      cout << "open " << path << ": " << strerror(e) << endl;
      *error = string("cannot open file: ") + strerror(e);
      return false;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    out->source = OwnedFd(fd);
  }
  out->path = path;
  return true;
}

}  // namespace fetch
