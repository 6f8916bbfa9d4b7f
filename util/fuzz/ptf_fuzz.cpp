// The table printer over any table text, in both layouts and with a line
// limit taken from the first byte.
#include <stddef.h>
#include <stdint.h>

#include "util/table_printer.h"

namespace {
void sink(void* ctx, const char*, unsigned len, bool) { *static_cast<unsigned long*>(ctx) += len; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ptf::Ptfr text(reinterpret_cast<const char*>(data) + 1, unsigned(size - 1));
  unsigned limit = data[0] == 0 ? ptf::Print::kUnlimited : data[0];
  unsigned long written = 0;
  for (unsigned mode : {0u, 4u}) {
    ptf::Print p(text, sink, &written, mode, limit);
    p.constructFormat();
    p.print();
  }
  return 0;
}
