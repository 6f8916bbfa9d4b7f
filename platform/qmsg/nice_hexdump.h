// A hex dump for people: 16 bytes a row, "OOOO: " the offset in hex, the
// bytes as two lower-case hex digits each separated by one blank (two after
// the eighth), then two blanks and the bytes as text ('.' outside 32-126).
// Rows are separated by "\n"; there is none after the last. Empty input
// gives an empty text.
#pragma once

#include "core/string.h"

namespace zl {

string niceHexDump(const void* data, unsigned len);

}  // namespace zl
