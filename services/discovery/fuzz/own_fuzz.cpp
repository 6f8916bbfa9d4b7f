// libFuzzer target for a received own-protocol frame: the IPv4 checks, then
// the entry walk; every accepted entry lies inside the input.
#include <stddef.h>
#include <stdint.h>

#include "services/discovery/own_frame.h"
#include "services/discovery/own_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  for (bool eth : {true, false}) {
    OwnFrame f;
    const uint8_t* payload = data;
    unsigned len = unsigned(size);
    if (ownReadFrame(data, unsigned(size), eth, f) == OwnFrameError::None) {
      if (f.payload < data || f.payload + f.len > data + size) __builtin_trap();
      payload = f.payload;
      len = f.len;
    }
    OwnDatagram d;
    if (!ownParse(payload, len, d)) continue;
    for (const OwnEntry& e : d.e)
      if (e.present && (e.value < payload || e.value + e.len > payload + len)) __builtin_trap();
    (void)d.text(OWN_IDENTITY);
  }
  return 0;
}
