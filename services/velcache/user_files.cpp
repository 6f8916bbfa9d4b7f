/*
 * Chooses the directory for the administrator's files and puts the built-in error page there. The
 * page is written to a temporary file and renamed into place, so a reader of error.html finds the
 * old page or the complete new one.
 */
#include "services/velcache/user_files.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qmsg/root.h"
#include "services/velcache/error_template.h"

string userFileDir() {
  struct stat st;
  string flash = zl::rootPath("/var/pckg/flash");
  if (stat(flash.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return zl::rootPath("/var/pckg/flash/velcachold/");
  return zl::rootPath("/var/pckg/velcachold/");
}

// Creates each directory that is followed by a slash, from the top down, so the path must end with
// "/" to include its last part. Failures are ignored, since existing directories cause them too; a
// real one shows up when the file is opened.
static void makeDirs(const string& path) {
  for (unsigned i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

bool writeDefaultErrorPage() {
  string dir = userFileDir();
  makeDirs(dir);
  string path = dir + "error.html";
  string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const string& t = builtinErrorTemplate();
  bool ok = fwrite(t.data(), 1, t.size(), f) == t.size();
  // The call stands before "&& ok" so that it runs even after an earlier failure; for fclose below
  // this is what keeps the file from staying open.
  ok = fflush(f) == 0 && ok;
  // The data must be on disk before the rename, or a power loss could leave an empty page under
  // the final name.
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}
