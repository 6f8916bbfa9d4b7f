// The interface of a value filter: opcodes decoded from bytes and filters
// evaluated against tagged values. Its evaluation is not implemented in this
// library: decoding yields nothing and every filter answers status 2
// ("undecided") with value 0, so a chain of filters comes down to the
// lookup's own answer when it holds none.
#pragma once

#include <stdint.h>

#include "util/function_ref.h"
#include "util/range.h"

namespace filters {

struct Opcode {
  uint32_t words[2] = {0, 0};
};

struct Filter3;  // opaque

typedef uint32_t VTag;

struct Result {
  uint32_t status = 0;
  uint64_t value = 0;
};

typedef function_ref<void(VTag tag, uint64_t value)> Emit;
typedef function_ref<Result(VTag tag, Emit emit)> Lookup;

// Decodes nothing: both words 0.
Opcode decode(range<unsigned char*> bytes, Opcode* out);
// Status 2, value 0.
Result eval(Filter3* f, VTag tag, Emit emit, Lookup lookup);
// No filters: lookup(tag, emit); one: eval of it; several: eval of the last
// with a lookup that evaluates the others the same way.
Result multieval(range<Filter3**> fs, VTag tag, Emit emit, Lookup lookup);

}  // namespace filters
