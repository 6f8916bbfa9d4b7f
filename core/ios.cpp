/*
 * Keeps the format settings, error state, buffer pointer and extra words of a stream. A stream
 * without a buffer is bad: clear enforces this, and init and rdbuf call it after changing the
 * buffer. The buffer is not owned here, so the destructor frees just the words.
 */
#include "core/ios.h"

#include <stdlib.h>
#include <string.h>

#include "core/hooks.h"

void* ios::operator new(size_t bytes) {
  void* p = malloc(bytes);
  if (!p) abortWithCause("ios: out of memory");
  return p;
}

void ios::operator delete(void* p) { free(p); }

ios::ios()
    : flags_(dec),
      precision_(6),
      width_(0),
      fill_(' '),
      state_(0),
      buf_(nullptr),
      words_(nullptr),
      wordCount_(0) {}

ios::~ios() { free(words_); }

// The state bits of o stay as they were although its buffer is gone, so the file streams call
// o.clear afterwards to mark it bad.
ios::ios(ios&& o)
    : flags_(o.flags_),
      precision_(o.precision_),
      width_(o.width_),
      fill_(o.fill_),
      state_(o.state_),
      buf_(o.buf_),
      words_(o.words_),
      wordCount_(o.wordCount_) {
  o.buf_ = nullptr;
  o.words_ = nullptr;
  o.wordCount_ = 0;
}

ios& ios::operator=(ios&& o) {
  // Moving onto itself would free words_ and then keep the dangling pointer.
  if (this == &o) return *this;
  free(words_);
  flags_ = o.flags_;
  precision_ = o.precision_;
  width_ = o.width_;
  fill_ = o.fill_;
  state_ = o.state_;
  buf_ = o.buf_;
  words_ = o.words_;
  wordCount_ = o.wordCount_;
  o.buf_ = nullptr;
  o.words_ = nullptr;
  o.wordCount_ = 0;
  return *this;
}

unsigned ios::flags(unsigned f) {
  unsigned old = flags_;
  flags_ = f;
  return old;
}

unsigned ios::setf(unsigned f) {
  unsigned old = flags_;
  flags_ |= f;
  return old;
}

// Replaces just the bits under mask: flags 0101 with f 0010 and mask 0011 become 0110.
unsigned ios::setf(unsigned f, unsigned mask) {
  unsigned old = flags_;
  flags_ = (flags_ & ~mask) | (f & mask);
  return old;
}

unsigned ios::precision(unsigned p) {
  unsigned old = precision_;
  precision_ = p;
  return old;
}

unsigned ios::width(unsigned w) {
  unsigned old = width_;
  width_ = w;
  return old;
}

char ios::fill(char c) {
  char old = fill_;
  fill_ = c;
  return old;
}

void ios::clear(unsigned s) { state_ = buf_ ? s : (s | badbit); }

void ios::init(streambuf* sb) {
  buf_ = sb;
  clear(0);
}

streambuf* ios::rdbuf(streambuf* sb) {
  streambuf* old = buf_;
  buf_ = sb;
  clear(0);
  return old;
}

namespace {
int nextWordIndex = 0;
}

int ios::xalloc() { return nextWordIndex++; }

// Grows the array to exactly i + 1 zero-filled words on first use: with 2 words, index 5 allocates
// 6, copies 2 and clears 4. Growth moves the array, so a reference returned earlier is no longer
// valid.
unsigned& ios::iword(int i) {
  unsigned idx = static_cast<unsigned>(i);
  if (i < 0) abortWithCause("ios::iword negative index");
  if (idx >= wordCount_) {
    unsigned count = idx + 1;
    unsigned* words = static_cast<unsigned*>(malloc(count * sizeof(unsigned)));
    if (!words) abortWithCause("ios::iword out of memory");
    if (wordCount_) memcpy(words, words_, wordCount_ * sizeof(unsigned));
    memset(words + wordCount_, 0, (count - wordCount_) * sizeof(unsigned));
    free(words_);
    words_ = words;
    wordCount_ = count;
  }
  return words_[idx];
}

ios& dec(ios& s) {
  s.setf(ios::dec, ios::basefield);
  return s;
}

ios& hex(ios& s) {
  s.setf(ios::hex, ios::basefield);
  return s;
}
