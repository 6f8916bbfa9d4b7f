// Bytes given as hex text, as users type them into templates and commands.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace zl {

// Pairs of hex digits (either case), with blanks (space, tab, line breaks)
// allowed between pairs: "0a0b 0C", "0a 0b\n0c". Any other character, a
// blank inside a pair or an odd digit left over gives no bytes at all, so a
// non-empty text that yields nothing was not hex.
vector<unsigned char> hex2raw(const char* text, unsigned len);
vector<unsigned char> hex2raw(const string& text);

}  // namespace zl
