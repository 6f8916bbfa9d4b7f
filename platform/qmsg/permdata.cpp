// Permanent data: what a handler keeps across restarts of its process (not
// of the router). One file per handler under /ram/zlperm, holding the
// flattened message that savePermData filled; read back (and deleted) when
// the handler is registered again.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"

namespace zl {

string permDataPath(unsigned service, unsigned handler) {
  char fixed[64];
  if (handler == 0xffffffffu)
    snprintf(fixed, sizeof fixed, "/ram/zlperm/%u.root", service);
  else
    snprintf(fixed, sizeof fixed, "/ram/zlperm/%u.%u", service, handler);
  return rootPath(fixed);
}

void Looper::loadPerm(unsigned number, Handler* h) {
  string path = permDataPath(service_, number);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  vector<unsigned char> bytes;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_size > 0 && uint64_t(st.st_size) <= MAX_FLAT_LENGTH;
  if (ok) {
    bytes.resize(unsigned(st.st_size));
    unsigned got = 0;
    while (got < bytes.size()) {
      ssize_t r = read(fd, bytes.data() + got, bytes.size() - got);
      if (r <= 0) break;
      got += unsigned(r);
    }
    ok = got == bytes.size();
  }
  close(fd);
  unlink(path.c_str());
  message data;
  if (ok && data.unflatten(bytes)) {
    h->loadPermData(data);
  } else {
    fprintf(stderr, "Looper::loadPerm: dropped unreadable %s\n", path.c_str());
  }
}

void Looper::savePerm(unsigned number, Handler* h) {
  message data;
  h->savePermData(data);
  if (data.empty()) return;
  vector<unsigned char> bytes = data.flatten();
  if (bytes.empty()) return;
  string path = permDataPath(service_, number);
  string tmp = path + ".tmp";
  ensureParentDirs(path.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  unsigned put = 0;
  while (put < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + put, bytes.size() - put);
    if (w <= 0) break;
    put += unsigned(w);
  }
  close(fd);
  if (put == bytes.size())
    rename(tmp.c_str(), path.c_str());
  else
    unlink(tmp.c_str());
}

}  // namespace zl
