// Unit rows of the graphs and legends: by unit type (K_RING_TYPE,
// K_STAT_UNIT) the factor between unit levels, the axis title, the unit
// names by level and the table of axis steps.
//
// Texts are in ISO 8859-1, the encoding of the image font: the temperature
// unit is the degree sign 0xB0 followed by "C". Pages turn them into UTF-8
// (latin1ToUtf8).
//
// Memory and disk values (and their total) count KiB, so their unit names
// start at "KiB".
#pragma once

#include <stdint.h>

#include "core/string.h"

namespace graphing {

struct UnitRow {
  uint64_t factor;
  const char* title;  // "" when the axis has none
  const char* const* names;
  unsigned nameCount;
  const unsigned* steps;
  unsigned stepCount;
};

// The row of unit type 0..4; null for any other type.
const UnitRow* unitRow(uint32_t type);

// factor^k, or 0 when it does not fit in 64 bits.
uint64_t unitPower(uint64_t factor, unsigned k);

// ISO 8859-1 text as UTF-8.
string latin1ToUtf8(const char* text);

}  // namespace graphing
