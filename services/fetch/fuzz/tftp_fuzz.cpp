// libFuzzer target: the TFTP packet parser and the block-size option of an
// option acknowledgement. Every parsed packet must stay inside its input.
#include <stdint.h>
#include <stdlib.h>

#include "services/fetch/tftp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  const char* buf = reinterpret_cast<const char*>(data);
  fetch::TftpPacket p;
  if (!fetch::parseTftpPacket(buf, unsigned(size), &p)) return 0;
  if (p.data && (p.data < buf || p.data + p.dataLen > buf + size)) abort();
  if (p.optionNames.size() != p.optionValues.size()) abort();
  unsigned blk = 0;
  bool valid = false;
  if (fetch::tftpBlockSizeOption(p, &blk, &valid) && valid && (blk < 8 || blk > 4096)) abort();
  return 0;
}
