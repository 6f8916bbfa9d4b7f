// stringbuf: a stream buffer over a string; istringstream and ostringstream,
// which own one.
#pragma once

#include "core/istream.h"
#include "core/ostream.h"
#include "core/string.h"

// Open-mode bits: ios::app (write after the initial text), ios::in (read the
// text), ios::out (write over the text); other bits are ignored.
class stringbuf : public streambuf {
 public:
  explicit stringbuf(const string& text = string(), unsigned mode = ios::in | ios::out);
  ~stringbuf() override;

  // Replaces the stored text and points the areas at it: with ios::out the
  // put area is the whole text, writing from its start (from its end with
  // ios::app); with ios::in the get area is the whole text.
  void str(const string& text);
  // With ios::out what was written (from the put start to the put position),
  // else the stored text.
  string str() const&;
  // The same, moved out where possible; the buffer is left empty.
  string str() &&;

  int underflow() override;
  // Grows the text by max(length, 20) NUL bytes and stores c.
  int overflow(int c) override;

 private:
  void pointAreas();

  string text_;
  unsigned mode_;
};

class istringstream : public istream {
 public:
  explicit istringstream(const string& text, unsigned mode = ios::in)
      : istream(new stringbuf(text, mode)) {}
  ~istringstream() override;

  // The text of the stream's buffer.
  string str() const;
};

class ostringstream : public ostream {
 public:
  explicit ostringstream(const string& text = string(), unsigned mode = ios::out)
      : ostream(new stringbuf(text, mode | ios::out)) {}
  ~ostringstream() override;

  // What was written so far.
  string str() const;
};
