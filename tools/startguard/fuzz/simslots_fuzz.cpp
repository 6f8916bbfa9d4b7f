// The modem SIM-slot description parser over any text.
#include <stdint.h>

#include "tools/startguard/features.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  string text(reinterpret_cast<const char*>(data), unsigned(size));
  bool a = sg::simSlotsQualify(text);
  // Whatever follows the first ';' does not matter.
  string more = text + ";,,x/y";
  if (text.find(';') < 0 && sg::simSlotsQualify(more) != a) __builtin_trap();
  return 0;
}
