// The scripted PoE controller's answers (kstub_poe PATH SCRIPT).
//
// One answer a line, the first matching line wins:
//   REQUEST SELECT RESULT [VALUE...] | [hex:BYTES]
// REQUEST the ioctl number (0x hex or decimal). SELECT '*' for any call, or
// the index the call carries: byte 4 of an 8-byte argument (the channel or
// supply), the u32 of a 4-byte argument, or the value of a value ioctl;
// "N/P" also wants the 8-byte argument's first u32 preset to P. RESULT the
// call's result (negative: -errno). VALUEs are 32-bit integers written back
// from the start of the argument; hex: writes those bytes instead. '#'
// starts a comment line. A call no line matches fails with ENOTTY.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace kstub {

struct PoeAnswer {
  unsigned long request = 0;
  bool any = true;
  uint32_t index = 0;
  bool hasPreset = false;
  int32_t preset = 0;
  int result = 0;
  vector<unsigned char> bytes;  // written back
};

// Parses the script; false with the line number in *badLine on a bad line.
bool parsePoeScript(const string& text, vector<PoeAnswer>& out, unsigned* badLine);

// The answer to one call (first match), null when none.
const PoeAnswer* findPoeAnswer(const vector<PoeAnswer>& script, unsigned long request, bool buffer,
                               unsigned long value, const vector<unsigned char>& arg);

}  // namespace kstub
