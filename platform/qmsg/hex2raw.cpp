/*
 * Turns hex text into bytes in one pass, skipping blanks between pairs and giving up with an empty
 * result at the first pair it cannot read.
 */
#include "platform/qmsg/hex2raw.h"

namespace zl {

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

vector<unsigned char> hex2raw(const char* text, unsigned len) {
  vector<unsigned char> out;
  unsigned i = 0;
  while (i < len) {
    if (blank(text[i])) {
      ++i;
      continue;
    }
    if (i + 1 >= len) return vector<unsigned char>();
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return vector<unsigned char>();
    // With both digits known to be 0 to 15 the pair fits a byte: "1F" gives 1 << 4 | 15 = 31.
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

vector<unsigned char> hex2raw(const string& text) { return hex2raw(text.data(), text.size()); }

}  // namespace zl
