// ThrottledLog: writes a line unless it repeats the previous one within the
// hold time; the first repeat is written once with a note, later ones are
// folded.
#pragma once

#include <stdint.h>

#include "core/ostream.h"
#include "core/string.h"

class ThrottledLog {
 public:
  explicit ThrottledLog(uint32_t holdTicks = 1000) : hold_(holdTicks) {}
  void setHold(uint32_t ticks) { hold_ = ticks; }
  // Writes `text` (and a line end) to `os` when due; os may be null.
  void write(ostream* os, const string& text);

 private:
  string last_;
  uint32_t when_ = 0;
  bool folded_ = false;
  bool any_ = false;
  uint32_t hold_;
};
