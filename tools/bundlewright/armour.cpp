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
  bool ok = true;
  if (len) inRun_ = true;
  for (size_t i = 0; i < len; ++i) {
    pending_ |= uint32_t(p[i]) << count_;
    count_ += 8;
    while (count_ > 5) {
      ok = emit(kAlphabet[pending_ & 63]) && ok;
      pending_ >>= 6;
      count_ -= 6;
    }
  }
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
