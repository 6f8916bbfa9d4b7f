// Numbers and byte strings as users type them.
#pragma once

#include "core/string.h"
#include "core/vector.h"

// The whole text as one unsigned 32-bit number: hexadecimal after "0x",
// else decimal; leading white space is skipped. A sign, a value above
// 0xFFFFFFFF, text left over or no number at all: false, out unchanged.
bool str2u32(const string& text, unsigned* out);

// Hexadecimal digits in pairs, one byte each; spaces are skipped anywhere.
// Any other character or an odd count of digits: false, out unchanged.
bool str2raw(const string& text, vector<unsigned char>* out);
