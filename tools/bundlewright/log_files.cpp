// The sections copied from crash logs: kernel panics and backtraces.
#include <stdio.h>
#include <sys/stat.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "tools/bundlewright/maker.h"

namespace bw {

namespace {

// size is written only when the file exists, so the caller sets it beforehand.
bool exists(const char* fixedPath, off_t* size = nullptr) {
  struct stat st;
  if (stat(zl::rootPath(fixedPath).c_str(), &st) != 0) return false;
  if (size) *size = st.st_size;
  return true;
}

}  // namespace

void Maker::oopsSection() {
  char path[64];
  for (unsigned n = 0;; ++n) {
    snprintf(path, sizeof path, "/rw/logs/panic%u.log", n);
    // Panic logs are numbered without gaps as far as this loop is concerned: the first missing
    // number ends the section, so panic2.log is not reached when panic1.log is absent.
    if (!exists(path)) return;
    char head[32];
    snprintf(head, sizeof head, "--- %u", n);
    line(head);
    file(path);
    line("--- rebooted");
  }
}

void Maker::backtraceSection() {
  off_t size = 0;
  if (exists("/rw/logs/backtrace.log", &size) && size > 0) {
    string arch, build;
    string release = getOSVersion(arch, build);
    line("---- current v" + release + " " + build + " ----");
    file("/rw/logs/backtrace.log");
  }
  char path[64];
  for (unsigned n = 0; n <= 9; ++n) {
    snprintf(path, sizeof path, "/rw/logs/backtrace.log.%u", n);
    // Here a gap is only skipped, and numbers 0 to 9 are all tried.
    if (!exists(path)) continue;
    line("\n");
    file(path);
  }
}

}  // namespace bw
