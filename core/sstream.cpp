/*
 * Lets streams read and write directly in the storage of a string. pointAreas() aims the get and
 * put areas at the text, overflow() enlarges it when the put area is full, and underflow() lets a
 * reader catch up with the writer. The areas are raw pointers into the text, so whatever replaces
 * or reallocates it must set them again.
 */
#include "core/sstream.h"

#include <utility>

stringbuf::stringbuf(const string& text, unsigned mode) : text_(text), mode_(mode) { pointAreas(); }

stringbuf::~stringbuf() {}

void stringbuf::pointAreas() {
  char* d = text_.data();
  unsigned n = text_.size();
  if (mode_ & ios::out) {
    setp(d, d + n);
    // setp() has just put the position at the start, so this must follow it.
    if (mode_ & ios::app) pnext_ = d + n;
  } else {
    setp(nullptr, nullptr);
  }
  if (mode_ & ios::in) setg(d, d, d + n);
  else setg(nullptr, nullptr, nullptr);
}

void stringbuf::str(const string& text) {
  if (&text != &text_) text_.assign(text);
  pointAreas();
}

string stringbuf::str() const& {
  // The text may end in unused NUL padding, so the put position marks the end. Opened on "abc"
  // with ios::out alone, this returns an empty string until something is written; with ios::app it
  // returns "abc".
  if (mode_ & ios::out) {
    if (pnext_ == pbeg_) return string();
    return string(pbeg_, unsigned(pnext_ - pbeg_));
  }
  return text_;
}

string stringbuf::str() && {
  string result;
  if (mode_ & ios::out) {
    if (pbeg_ == text_.data() && pnext_ != nullptr) {
      text_.resize(unsigned(pnext_ - pbeg_));
      result = std::move(text_);
    } else {
      if (pnext_ != pbeg_) result.assign(pbeg_, unsigned(pnext_ - pbeg_));
      return result;
    }
  } else {
    result = std::move(text_);
  }
  // The areas still point into the block that result has taken over, so they are aimed at a fresh
  // text.
  text_ = string();
  pointAreas();
  return result;
}

int stringbuf::underflow() {
  // A buffer that is both written and read lets the reader reach everything
  // written so far.
  if ((mode_ & ios::out) && gbeg_ == pbeg_ && pnext_ > gend_) gend_ = pnext_;
  if (gnext_ < gend_) return static_cast<unsigned char>(*gnext_);
  return -1;
}

int stringbuf::overflow(int c) {
  if (c == -1 || !(mode_ & ios::out)) return -1;
  // Positions are kept as offsets because resize() may move the block.
  unsigned putOff = unsigned(pnext_ - pbeg_);
  unsigned getOff = gbeg_ ? unsigned(gnext_ - gbeg_) : 0;
  unsigned n = text_.size();
  text_.resize(n + (n > 20 ? n : 20), '\0');
  char* d = text_.data();
  setp(d, d + text_.size());
  pnext_ = d + putOff;
  *pnext_++ = static_cast<char>(c);
  unsigned written = putOff + 1;
  // The get area ends after the written bytes, hiding the padding. A full 5-byte text grows to 25,
  // and after storing c the reader can reach 6.
  setg(d, d + (getOff < written ? getOff : written), d + written);
  return c;
}

// The buffer came from new in the constructor and is deleted while the ios base can still return
// it.
istringstream::~istringstream() { delete rdbuf(); }

string istringstream::str() const {
  const stringbuf* sb = static_cast<const stringbuf*>(rdbuf());
  return sb ? sb->str() : string();
}

ostringstream::~ostringstream() { delete rdbuf(); }

string ostringstream::str() const {
  const stringbuf* sb = static_cast<const stringbuf*>(rdbuf());
  return sb ? sb->str() : string();
}
