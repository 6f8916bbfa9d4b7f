#include "tools/bundlewright/armour.h"

namespace bw {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool Armour::emit(char c) {
  bool ok = out_.put(c);
  if (++lineChars_ == 76) {
    ok = out_.put("\r\n", 2) && ok;
    lineChars_ = 0;
  }
  return ok;
}

bool Armour::encode(const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + len;
  bool ok = true;
  if (len) inRun_ = true;
  // Characters collect in a local block that goes to the file buffer in one
  // piece; whole three-byte groups on an empty bit queue take a fast path.
  char block[1024 + 80];
  size_t n = 0;
  while (p < end) {
    if (count_ == 0 && end - p >= 3) {
      uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      p += 3;
      block[n++] = kAlphabet[v & 63];
      block[n++] = kAlphabet[(v >> 6) & 63];
      block[n++] = kAlphabet[(v >> 12) & 63];
      block[n++] = kAlphabet[v >> 18];
      lineChars_ += 4;
    } else {
      pending_ |= uint32_t(*p++) << count_;
      count_ += 8;
      while (count_ > 5) {
        block[n++] = kAlphabet[pending_ & 63];
        pending_ >>= 6;
        count_ -= 6;
        ++lineChars_;
        if (lineChars_ == 76) {
          block[n++] = '\r';
          block[n++] = '\n';
          lineChars_ = 0;
        }
      }
    }
    // With the bit queue empty the run has produced whole groups, so the
    // fast path's four characters land on column 76 exactly.
    if (lineChars_ == 76) {
      block[n++] = '\r';
      block[n++] = '\n';
      lineChars_ = 0;
    }
    if (n >= 1024) {
      ok = out_.put(block, n) && ok;
      n = 0;
    }
  }
  if (n) ok = out_.put(block, n) && ok;
  return ok;
}

bool Armour::finish() {
  bool ok = true;
  if (inRun_) {
    if (count_) {
      ok = emit(kAlphabet[pending_ & 63]) && ok;
      unsigned used = count_;
      while (used <= 5) {
        ok = emit('=') && ok;
        used += 2;
      }
    }
    if (lineChars_) ok = out_.put("\r\n", 2) && ok;
  }
  pending_ = 0;
  count_ = 0;
  lineChars_ = 0;
  inRun_ = false;
  return out_.flush() && ok;
}

bool Armour::raw(const void* data, size_t len) {
  bool ok = finish();
  ok = out_.put(data, len) && ok;
  return out_.flush() && ok;
}

}  // namespace bw
