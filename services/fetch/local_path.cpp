#include "services/fetch/local_path.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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

// realpath, making the directory when it does not exist yet.
static bool resolveDir(const string& dir, string* out) {
  char buf[PATH_MAX];
  if (!::realpath(dir.c_str(), buf)) {
    if (errno != ENOENT) {
      cout << "realpath " << dir << ": " << strerror(errno) << endl;
      return false;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      cout << "mkdir " << dir << ": " << strerror(errno) << endl;
      return false;
    }
    if (!::realpath(dir.c_str(), buf)) {
      cout << "realpath " << dir << ": " << strerror(errno) << endl;
      return false;
    }
  }
  *out = string(buf);
  return true;
}

static string lastComponent(const string& remote) {
  int slash = rfindChar(remote, '/');
  string name = slash >= 0 ? remote.substr(unsigned(slash) + 1) : remote;
  return name.empty() ? string("file") : name;
}

string chooseLocalPath(const string& localIn, const string& remote, bool download, uint32_t policy,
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
      return string();
    }
    string dir;
    if (!resolveDir(zl::rootPath("/flash"), &dir) || !resolveDir(zl::rootPath("/flash/rw"), &dir) ||
        !resolveDir(area, &dir) || !verifyFullUserFilePath(dir)) {
      *error = "invalid dst-path";
      return string();
    }
    for (unsigned i = 0; i + 1 < parts.size(); ++i) {
      if (!resolveDir(dir + "/" + parts[i], &dir) || !verifyFullUserFilePath(dir)) {
        *error = "invalid dst-path";
        return string();
      }
    }
    path = dir + "/" + parts.back();
    if (!(policy & kPolicyWrite)) path.clear();
  } else {
    path = lookupUserFile(local);
    if (path.empty()) {
      *error = "invalid src-path";
      return string();
    }
    if (!(policy & kPolicyRead)) path.clear();
  }
  if (path.empty() || (!(policy & kPolicySensitive) && isSensitiveFile(path)) || !(policy & kPolicyFiles)) {
    *error = "cannot open file: permission denied";
    return string();
  }
  return path;
}

}  // namespace fetch
