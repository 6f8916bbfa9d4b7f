// The /proc text parsers and the user-number parsers over any bytes. The
// first byte picks the parser.
#include <stddef.h>
#include <stdint.h>

#include "util/proc_info.h"
#include "util/str_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  string text(reinterpret_cast<const char*>(data) + 1, unsigned(size - 1));
  ProcessInfo o;
  switch (data[0] % 6) {
    case 0: parseProcStat(text, o); break;
    case 1: parseProcStatm(text, o); break;
    case 2: parseProcStatus(text, o); break;
    case 3: parseProcSmaps(text, o); break;
    case 4: {
      unsigned v;
      str2u32(text, &v);
      break;
    }
    default: {
      vector<unsigned char> out;
      str2raw(text, &out);
      splitNul(text);
    }
  }
  return 0;
}
