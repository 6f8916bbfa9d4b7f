// The bitmap font of the graph images: 256 glyphs of 6 by 13 pixels.
#pragma once

namespace graphing {

struct BitmapFont {
  int glyphs;     // number of glyphs
  int firstCode;  // code of glyph 0
  int width;      // pixels per glyph row
  int height;     // rows per glyph
  // glyphs * width * height bytes of 0 or 1: glyph g at g * width * height,
  // row by row from the top, 1 meaning ink.
  const unsigned char* bits;

  // True when the code has a glyph (it may still be blank).
  bool hasGlyph(unsigned code) const { return int(code) >= firstCode && int(code) < firstCode + glyphs; }
  const unsigned char* glyph(unsigned code) const { return bits + (int(code) - firstCode) * width * height; }
};

enum { kFontGlyphs = 256, kFontWidth = 6, kFontHeight = 13, kFontGlyphBytes = kFontWidth * kFontHeight };

// Generated from the 6x13 misc-fixed face (font_6x13.cpp).
extern const unsigned char kFont6x13Bits[kFontGlyphs * kFontGlyphBytes];

// The only font of the service.
const BitmapFont& font6x13();

}  // namespace graphing
