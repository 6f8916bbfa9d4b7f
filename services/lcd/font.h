// FontInfo: one of the nine built-in fonts (fonts/font_tables.h), its glyph
// records by character.
#pragma once

#include <stdint.h>

namespace lcd {

struct Glyph {
  uint16_t offset;   // first alpha byte in the strip
  uint16_t w;
  uint16_t h;
  uint16_t advance;  // pen movement after the glyph
  int16_t bearing;   // columns from the pen to the glyph's first column
  int16_t rise;      // rows between the glyph's last row and the baseline
};

class FontInfo {
 public:
  // The font of that id (0 to 8; other ids give font 0).
  explicit FontInfo(int id);

  int id() const { return id_; }
  int glyphCount() const { return count_; }
  int lineHeight() const { return lineHeight_; }
  bool fixedWidth() const { return fixed_; }
  const unsigned char* strip() const { return strip_; }
  unsigned stripLength() const { return stripLen_; }

  // The record of character c; an unknown character prints a note and
  // gives the record of ' '.
  const Glyph& glyph(char c) const;

  static constexpr int kFonts = 9;

 private:
  int id_;
  int count_ = 0;
  int lineHeight_ = 0;
  bool fixed_ = false;
  const unsigned char* strip_ = nullptr;
  unsigned stripLen_ = 0;
  Glyph glyphs_[95] = {};
};

}  // namespace lcd
