// The script parser over any text, with the printers over what it built.
#include <stddef.h>
#include <stdint.h>

#include "core/sstream.h"
#include "util/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pno b = parseBlock(string_view(reinterpret_cast<const char*>(data), unsigned(size)), (size & 1) != 0);
  ostringstream os;
  pprint(os, b, 0);
  os << b;
  return 0;
}
