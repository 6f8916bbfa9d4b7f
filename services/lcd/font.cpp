/*
 * Unpacks a font's byte descriptor into glyph records and finds them by character. The constructor
 * limits the strip length and the glyph count to what the tables really hold, so glyph() can rely
 * on count_.
 */
#include "services/lcd/font.h"

#include <stdio.h>

#include "core/iostream.h"
#include "services/lcd/fonts/font_tables.h"

namespace lcd {

namespace {

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

FontInfo::FontInfo(int id) : id_(id >= 0 && id < kFonts ? id : 0) {
  const FontTable& t = kFontTables[id_];
  const unsigned char* d = t.desc;
  count_ = d[0];
  lineHeight_ = d[1];
  stripLen_ = le16(d + 2);
  if (stripLen_ > t.stripLen) stripLen_ = unsigned(t.stripLen);
  fixed_ = d[4] != 0;
  strip_ = t.strip;
  if (count_ > 95) count_ = 95;
  // The header takes 5 bytes and a record 12: a 1000-byte descriptor holds at most 995 / 12 = 82
  // glyphs.
  if (5 + size_t(count_) * 12 > t.descLen) count_ = int((t.descLen - 5) / 12);
  for (int i = 0; i < count_; ++i) {
    const unsigned char* r = d + 5 + i * 12;
    glyphs_[i] = Glyph{le16(r), le16(r + 2), le16(r + 4), le16(r + 6), int16_t(le16(r + 8)),
                       int16_t(le16(r + 10))};
  }
}

const Glyph& FontInfo::glyph(char c) const {
  if (fixed_) return glyphs_[0];
  // The cast keeps bytes above 0x7f from turning negative. 'A' is 65 and picks record 33.
  int code = int(static_cast<unsigned char>(c));
  if (code >= 32 && code - 32 < count_) return glyphs_[code - 32];
  char hex[8];
  snprintf(hex, sizeof(hex), "%02x", unsigned(code));
  cout << "FontInfo: failed to find symbol: " << c << "(0x" << hex << ")" << endl;
  return glyphs_[0];
}

}  // namespace lcd
