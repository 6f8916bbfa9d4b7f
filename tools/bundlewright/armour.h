// The support file's base64 variant.
//
// Bits are taken least-significant first: each byte goes above the pending
// bits, and while more than 5 bits are pending the low 6 become the next
// character of the standard alphabet. Finishing a run writes the pending
// bits as one more character and "=" padding (2 bits per "=") until more
// than 5 bits would have been used, so one leftover byte gives two
// characters and "==", two give three and "=". A CR LF follows every 76
// characters (19 groups of four) and ends a run whose last line holds any.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tools/bundlewright/file_out.h"

namespace bw {

class Armour {
 public:
  explicit Armour(FileOut& out) : out_(out) {}

  // Encodes bytes into the current run. False when a write failed.
  bool encode(const void* data, size_t len);
  // Ends the current run (padding, final CR LF) and flushes the file
  // buffer. A run with nothing in it writes nothing.
  bool finish();
  // Writes bytes as they are, outside any run: the run is finished first.
  bool raw(const void* data, size_t len);

  FileOut& out() { return out_; }

 private:
  bool emit(char c);

  FileOut& out_;
  uint32_t pending_ = 0;
  unsigned count_ = 0;
  unsigned lineChars_ = 0;
  bool inRun_ = false;
};

}  // namespace bw
