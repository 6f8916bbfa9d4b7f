// The server's command reader: any 16 bytes are either refused or give a
// test the data path can run (sizes at least 52, minimum not above maximum,
// a direction of 256, 512 or 768).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "services/qorvel/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < qorvel::COMMAND_SIZE) return 0;
  qorvel::TestRequest r;
  if (qorvel::parseTestCommand(data, &r)) {
    if (r.minSize < qorvel::MIN_PACKET || r.minSize > r.maxSize) abort();
    if (r.direction != 256 && r.direction != 512 && r.direction != 768) abort();
    if (r.connections < 1 || r.connections > 255) abort();
  }
  return 0;
}
