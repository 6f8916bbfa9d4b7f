// libFuzzer target for the Range header value: the start offset agrees
// with a plain decimal reading of the digits after "bytes=", and overflow
// is reported instead of wrapping.
#include <stddef.h>
#include <stdint.h>

#include "services/upnp/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  string value(reinterpret_cast<const char*>(data), unsigned(size));
  uint64_t start = 7;
  bool ok = upnp::parseRangeStart(value, start);
  int at = value.find("bytes=");
  unsigned __int128 want = 0;
  bool overflow = false;
  if (at >= 0)
    for (unsigned i = unsigned(at) + 6; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
      want = want * 10 + unsigned(value[i] - '0');
      if (want > UINT64_MAX) {
        overflow = true;
        break;
      }
    }
  if (ok == overflow) __builtin_trap();
  if (ok && start != uint64_t(want)) __builtin_trap();
  return 0;
}
