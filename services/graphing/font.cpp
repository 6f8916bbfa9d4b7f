/*
 * One shared descriptor over the glyph table, built on first use.
 */
#include "services/graphing/font.h"

namespace graphing {

const BitmapFont& font6x13() {
  static const BitmapFont f = {kFontGlyphs, 0, kFontWidth, kFontHeight, kFont6x13Bits};
  return f;
}

}  // namespace graphing
