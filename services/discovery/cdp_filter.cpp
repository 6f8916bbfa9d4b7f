/*
 * Builds a socket filter once, on first use, that compares 14 bytes of a frame in turn and accepts
 * it only when all match.
 */
#include "services/discovery/cdp_filter.h"

#include <stdint.h>

namespace {

struct Program {
  sock_filter code[CDP_FILTER_LEN];

  Program() {
    static const unsigned char offsets[14] = {0, 1, 2, 3, 4, 5, 14, 15, 16, 17, 18, 19, 20, 21};
    static const unsigned char bytes[14] = {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc, 0xaa,
                                            0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x00};
    for (unsigned i = 0; i < 14; i++) {
      // Load byte, then jump to the final "drop" when it differs.
      code[2 * i] = {0x30, 0, 0, offsets[i]};
      // The jump counts from the next instruction: at index 1 it is 27, and 2 + 27 lands on 29,
      // the drop.
      code[2 * i + 1] = {0x15, 0, uint8_t(CDP_FILTER_LEN - 2 - (2 * i + 1)), bytes[i]};
    }
    code[28] = {0x06, 0, 0, 0xffffffff};
    code[29] = {0x06, 0, 0, 0};
  }
};

}  // namespace

const sock_filter* cdpFilter() {
  static const Program p;
  return p.code;
}
