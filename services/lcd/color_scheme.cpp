/*
 * Keeps one palette for the whole process and fills it by copying one of two constant tables. A
 * scheme change overwrites the colours in place, so later lookups see the new values, while a
 * colour already copied elsewhere, such as a canvas background, stays as it was.
 */
#include "services/lcd/color_scheme.h"

#include <string.h>

#include "core/iostream.h"

namespace lcd {

namespace {

// Indexed by ColorRole, so a new role needs its value at the same position here and in kLight.
// Entry 3, kTxFill, has alpha 0x43 = 67 and covers about 26% of what lies below.
const Color kDark[kColorCount] = {
    0xFF000000, 0xFFE9D600, 0xFFA20000, 0x43E9D600, 0x73A20000, 0xFF4A8245, 0x794A8245, 0xFFA3A3A3,
    0xFF303030, 0xFFE6E6E6, 0xFF4F4F4F, 0xFFF00B00, 0xFF242424, 0xFF353535, 0xFF232323, 0xFFC3C3C3,
    0xFF515151, 0xFF393939, 0xFF3A3A3A, 0xFFFFFFFF, 0xFF535353, 0xFF080808, 0xFFFFFFFF, 0xFF242424,
    0xFF353535, 0xFFC3C3C3, 0xFF515151, 0xFF3A3A3A, 0xFFFFFFFF, 0xFF080808};

const Color kLight[kColorCount] = {
    0xFFFFFFFF, 0xFF001ED5, 0xFFE70000, 0x43001ED5, 0x73E70000, 0xFF4A8245, 0x794A8245, 0xFF2C2C2C,
    0xFF8E8E8E, 0xFF050505, 0xFF0F0F0F, 0xFFCB0900, 0xFFFFFFFF, 0xFFA2A2A2, 0xFFE3E3E3, 0xFF545454,
    0xFF838383, 0xFFC7C7C7, 0xFF767676, 0xFF080808, 0xFF797979, 0xFFFFFFFF, 0xFF1E1E1E, 0xFFFFFFFF,
    0xFFA2A2A2, 0xFF545454, 0xFF838383, 0xFF767676, 0xFF080808, 0xFFFFFFFF};

}  // namespace

ColorScheme::ColorScheme() { memcpy(colors_, kDark, sizeof(colors_)); }

ColorScheme& ColorScheme::get() {
  static ColorScheme scheme;
  return scheme;
}

void ColorScheme::set(unsigned scheme) {
  cout << "ColorScheme: setting " << scheme << endl;
  scheme_ = scheme;
  // Any number but 2 gives the dark table, yet scheme_ keeps the number as it was passed.
  memcpy(colors_, scheme == 2 ? kLight : kDark, sizeof(colors_));
}

}  // namespace lcd
