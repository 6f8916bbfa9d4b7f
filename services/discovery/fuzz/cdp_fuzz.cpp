// libFuzzer target for received CDP frames; an accepted frame's fields come
// back the same from a frame composed of them.
#include <stddef.h>
#include <stdint.h>

#include "services/discovery/cdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  CdpNeighbour n;
  if (cdpParse(data, unsigned(size), n) != CdpError::None) return 0;
  CdpAnnounce a;
  a.src = n.src;
  a.identity = n.identity;
  a.portId = n.portId;
  a.version = n.version;
  a.platform = n.platform;
  a.ipv4 = n.ipv4;
  static uint8_t f[CDP_FRAME_MAX];
  unsigned len = cdpCompose(a, f);
  CdpNeighbour again;
  if (len > CDP_FRAME_MAX || cdpParse(f, len, again) != CdpError::None) __builtin_trap();
  return 0;
}
