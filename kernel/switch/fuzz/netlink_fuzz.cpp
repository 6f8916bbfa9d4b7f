// The control-message parser over arbitrary socket data: every message it
// returns lies inside the buffer, is at least 28 bytes long, and the walk
// moves forward on each step and ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sw_nlparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> buf(data, data + size);
  size_t off = 0, prev = 0;
  sw_nlreq r;
  int rc;
  while ((rc = sw_nl_next(buf.data(), buf.size(), &off, &r)) == 1) {
    if (r.len < SW_NL_MIN || r.offset + r.len > size || r.attrs_len + SW_NL_MIN != r.len)
      abort();
    if (off <= prev || off > size) abort();
    prev = off;
    (void)sw_nl_for_switch(&r, 0);
  }
  if (rc != 0 && rc != -1) abort();
  return 0;
}
