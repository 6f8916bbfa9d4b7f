// The status-pipe reader: bytes in chunks of any size give exactly the
// whole records they hold, in order, and keep the rest for later.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "services/qorvel/status_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned step = data[0] % 31 + 1;
  data++;
  size--;
  qorvel::StatusReader r;
  size_t records = 0;
  size_t at = 0;
  while (at < size) {
    size_t n = step < size - at ? step : size - at;
    r.feed(data + at, n, [&](const qorvel::StatusRecord& rec) {
      if (memcmp(&rec, data + records * 24, 24) != 0) abort();
      records++;
    });
    at += n;
  }
  if (records != size / 24 || r.pending() != size % 24) abort();
  return 0;
}
