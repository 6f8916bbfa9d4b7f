/*
 * Builds the whole dump in one string, one row per 16 input bytes, and reads nothing past len.
 */
#include "platform/qmsg/nice_hexdump.h"

namespace zl {

string niceHexDump(const void* data, unsigned len) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* b = static_cast<const unsigned char*>(data);
  string out;
  for (unsigned row = 0; row < len; row += 16) {
    if (row) out += '\n';
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(row >> shift) & 15];
    out += ": ";
    for (unsigned i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (row + i < len) {
        out += digits[b[row + i] >> 4];
        out += digits[b[row + i] & 15];
      } else {
        // A short last row is padded to the same width, so its text column lines up with the rows
        // above.
        out += "  ";
      }
      out += ' ';
    }
    out += ' ';
    for (unsigned i = 0; i < 16 && row + i < len; ++i) {
      unsigned char c = b[row + i];
      out += (c >= 32 && c <= 126) ? char(c) : '.';
    }
  }
  return out;
}

}  // namespace zl
