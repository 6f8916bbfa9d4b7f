// Hex text of bytes.
#include "platform/qmsg/util.h"

namespace zl {

// A perLine of 0 means no breaks. The break goes before a byte, so the text never ends in one: 4
// bytes at 2 a line give "0a0b\n0c0d".
string hexdump(const void* data, unsigned len, unsigned perLine) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* b = static_cast<const unsigned char*>(data);
  string out;
  out.reserve(len * 2 + (perLine ? len / perLine : 0));
  for (unsigned i = 0; i < len; ++i) {
    if (perLine && i && i % perLine == 0) out += '\n';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

string hexdump(const vector<unsigned char>& bytes, unsigned perLine) {
  return hexdump(bytes.data(), unsigned(bytes.size()), perLine);
}

}  // namespace zl
