/*
 * Holds the constant unit rows that the value axis is scaled and labelled from, with the power and
 * text helpers that go with them. A caller gets a row by unit type and multiplies unitPower of its
 * factor by a step to get a candidate axis top.
 */
#include "services/graphing/render_units.h"

namespace graphing {

namespace {

// Both step tables must stay in ascending order, because the scale search takes the first step
// that is large enough.
const unsigned kBinarySteps[] = {4,   8,   12,  16,  24,  32,  40,  52,  64,  80,   92,   100,  128,  160,
                                 192, 256, 360, 400, 512, 600, 640, 720, 800, 920, 1024, 1200, 1600, 2048};
const unsigned kDecimalSteps[] = {4,   6,   8,   10,  12,  16,  20,  25,  30,  35,  40,   50,   60,   70,
                                  80,  90,  100, 120, 140, 160, 180, 200, 225, 250, 275,  300,  350,  400,
                                  450, 500, 550, 600, 650, 700, 800, 900, 1000, 1200, 1400, 1600, 1800, 2000};
#define COUNT(a) unsigned(sizeof(a) / sizeof((a)[0]))

const char* const kBitNames[] = {"b", "Kb", "Mb", "Gb", "Tb", "Pb"};
const char* const kByteNames[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
const char* const kPercentNames[] = {"%"};
// The literal is split because C is a hex digit and would otherwise become part of the escape.
const char* const kDegreeNames[] = {"\xb0" "C"};
const char* const kVoltNames[] = {"V", "V"};

// The position in this array is the unit type, so rows must not be reordered.
const UnitRow kRows[] = {
    {1000, "Bits per second", kBitNames, COUNT(kBitNames), kDecimalSteps, COUNT(kDecimalSteps)},
    {1024, "", kByteNames, COUNT(kByteNames), kBinarySteps, COUNT(kBinarySteps)},
    {1000, "Percent", kPercentNames, COUNT(kPercentNames), kDecimalSteps, COUNT(kDecimalSteps)},
    {100000, "\xb0" "C", kDegreeNames, COUNT(kDegreeNames), kDecimalSteps, COUNT(kDecimalSteps)},
    {100000, "Volts", kVoltNames, COUNT(kVoltNames), kDecimalSteps, COUNT(kDecimalSteps)},
};

}  // namespace

const UnitRow* unitRow(uint32_t type) { return type < COUNT(kRows) ? &kRows[type] : nullptr; }

uint64_t unitPower(uint64_t factor, unsigned k) {
  uint64_t p = 1;
  for (unsigned i = 0; i < k; ++i) {
    // Dividing first detects the overflow before the multiplication can wrap.
    if (factor != 0 && p > ~uint64_t(0) / factor) return 0;
    p *= factor;
  }
  return p;
}

string latin1ToUtf8(const char* text) {
  string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x80) {
      out += char(*p);
    } else {
      // Latin-1 codes equal the Unicode code points, so two bytes are enough: 0xB0 becomes 0xC2
      // 0xB0.
      out += char(0xc0 | (*p >> 6));
      out += char(0x80 | (*p & 0x3f));
    }
  }
  return out;
}

}  // namespace graphing
