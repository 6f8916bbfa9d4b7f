// The disk cache's tree at start: temporary files of stores cut short by a
// crash are removed, and the stored objects counted.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/velcache/cache.h"

namespace {

bool hexName(const char* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
  return true;
}

}  // namespace

CacheSweep sweepCacheTree(const string& root) {
  CacheSweep out;
  for (unsigned i = 0; i < 16; ++i)
    for (unsigned j = 0; j < 256; ++j) {
      char sub[8];
      snprintf(sub, sizeof sub, "/%x/%02x", i, j);
      string dir = root + sub;
      int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) continue;
      DIR* d = fdopendir(dfd);
      if (!d) {
        close(dfd);
        continue;
      }
      while (dirent* e = readdir(d)) {
        size_t n = strlen(e->d_name);
        if ((n != 32 && n != 34) || !hexName(e->d_name, 32)) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (n == 34 && e->d_name[32] == '_' && e->d_name[33] == 't') {
          // Nothing is being stored yet: a temporary file is a leftover.
          if (unlinkat(dfd, e->d_name, 0) == 0) ++out.tempsRemoved;
        } else if (n == 32) {
          out.objectBytes += uint64_t(st.st_size);
          ++out.objects;
          if (!out.newerThan(st.st_mtim)) out.newest = st.st_mtim;
        }
      }
      closedir(d);
    }
  return out;
}
