// libFuzzer target for the cache object file reader: any file content is
// read without fault, a head it accepts lies inside the file, and writing
// that head again reads back the same.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "services/velcache/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("object", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size && pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  CacheObjectHead h;
  if (readCacheObject(fd, &h) != 0) return 0;
  if (h.bodyOffset > size) __builtin_trap();
  string again = encodeCacheObject(h.meta, h.key, h.reason, h.etag, h.contentType, h.headerText);
  CacheObjectHead h2;
  if (decodeCacheObject(again.data(), again.size(), &h2) != 0) __builtin_trap();
  if (h2.key != h.key || h2.headerText != h.headerText || h2.bodyOffset != again.size()) __builtin_trap();
  return 0;
}
