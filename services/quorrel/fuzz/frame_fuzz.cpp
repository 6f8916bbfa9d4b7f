// Frame reader and entry walker on arbitrary bytes: the input is a byte
// stream cut into reads of varying sizes (the first byte picks the sizes).
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "services/quorrel/frame.h"

using namespace quorrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned step = data[0] % 17 + 1;
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  bool again = false;
  FrameReader r;
  auto rd = [&](void* out, size_t n) -> ssize_t {
    if (left == 0) {
      errno = EAGAIN;
      return -1;
    }
    // Every other read runs dry, like a socket between segments.
    again = !again;
    if (again && (step & 1)) {
      errno = EAGAIN;
      return -1;
    }
    size_t k = n < step ? n : step;
    if (k > left) k = left;
    memcpy(out, p, k);
    p += k;
    left -= k;
    return ssize_t(k);
  };
  for (int guard = 0; guard < 1 << 20; ++guard) {
    FrameReader::Result res = r.readFrom(rd);
    if (r.held() > kMaxFrame) __builtin_trap();
    if (res == FrameReader::FRAME) {
      FrameHeader h = r.header();
      if (r.bodyLen() != h.bodyLen) __builtin_trap();
      bool ok = bodyWellFormed(r.body(), r.bodyLen());
      EntryWalker w(r.body(), r.bodyLen());
      Entry e;
      size_t seen = 0;
      while (w.next(e)) {
        if (e.data + e.len > r.body() + r.bodyLen()) __builtin_trap();
        seen += 4 + e.len;
      }
      if (ok != !w.broken() || (ok && seen != r.bodyLen())) __builtin_trap();
      for (uint16_t t = 1; t <= 10; ++t) {
        Entry f = findEntry(r.body(), r.bodyLen(), t);
        (void)readText(f);
        (void)readU32(f);
        if (readKey(f).size() != kKeySize) __builtin_trap();
      }
      continue;
    }
    if (left == 0) break;
  }
  return 0;
}
