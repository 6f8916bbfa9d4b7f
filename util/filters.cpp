/*
 * No filter is ever examined here, so only an empty range reaches the caller's lookup.
 */
#include "util/filters.h"

namespace filters {

Opcode decode(range<unsigned char*>, Opcode* out) {
  Opcode empty;
  if (out) *out = empty;
  return empty;
}

Result eval(Filter3*, VTag, Emit, Lookup) {
  Result r;
  r.status = 2;
  return r;
}

Result multieval(range<Filter3**> fs, VTag tag, Emit emit, Lookup lookup) {
  if (fs.empty()) return lookup(tag, emit);
  if (fs.size() == 1) return eval(fs.first[0], tag, emit, lookup);
  range<Filter3**> rest{fs.first, fs.last - 1};
  // Lookup only refers to this lambda, which therefore has to outlive the eval call below.
  auto inner = [rest, lookup](VTag t, Emit e) { return multieval(rest, t, e, lookup); };
  return eval(fs.last[-1], tag, emit, inner);
}

}  // namespace filters
