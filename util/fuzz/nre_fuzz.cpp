// Regular expressions over any bytes: the first line is the pattern, the
// rest the input it runs over, whole (as symbols, with either vector width,
// and as bytes) and in pieces.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/vector.h"
#include "util/nre.h"
#include "util/tests/nre_chars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* nl = static_cast<const char*>(memchr(p, '\n', size));
  const char* pend = nl ? nl : p + size;
  Nre n;
  if (!nreMake(&n, p, pend, nreCharReader, nreCharClasses)) return 0;
  vector<unsigned> syms;
  for (const char* q = nl ? nl + 1 : pend; q < p + size; ++q) syms.push_back((unsigned char)*q);
  bool whole = nreMatch(&n, syms.begin(), syms.end());
  nreNoAvx512 = true;  // the 16-byte vector paths must agree
  bool narrow = nreMatch(&n, syms.begin(), syms.end());
  nreNoAvx512 = false;
  if (narrow != whole) __builtin_trap();
  NreCtx ctx(&n);
  ctx.init();
  for (unsigned s : syms) ctx.step(s);
  if (ctx.result() != whole) __builtin_trap();  // the forms must agree
  const char* text = nl ? nl + 1 : pend;
  if (nreMatchBytes(&n, text, p + size) != whole) __builtin_trap();
  return 0;
}
