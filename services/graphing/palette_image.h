// graphing::PaletteImage: a small image of colour indices with a palette of
// at most 256 colours, drawn into by the graph renderer and written out as
// a GIF file (gif_writer.h).
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace graphing {

class PaletteImage {
 public:
  enum { kMaxColours = 256, kBaseRow = 149 };

  // A zeroed image (every pixel colour 0) with no colours allocated.
  // Negative sizes give an empty image.
  PaletteImage(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int colours() const { return colours_; }
  uint8_t red(int i) const { return red_[i]; }
  uint8_t green(int i) const { return green_[i]; }
  uint8_t blue(int i) const { return blue_[i]; }

  // The next palette index for the colour (the same colour may be
  // allocated twice); -1 when all 256 are in use.
  int allocateColour(int r, int g, int b);

  // Ignored outside the image and for an index that is not allocated, so
  // the written file never holds a pixel beyond its colour table.
  void setPixel(int x, int y, int index);
  // Colour index of the pixel; 0 outside the image.
  int pixel(int x, int y) const;
  const uint8_t* row(int y) const { return pixels_.data() + size_t(y) * unsigned(width_); }

  // Column x from row y to the graph base line (row 149), both included,
  // whichever of the two is above.
  void verticalToBase(int x, int y, int index);
  // A straight line with both end points set (Bresenham).
  void drawLine(int x0, int y0, int x1, int y1, int index);
  // The font's ink pixels of each byte at (x + column, y + row); x moves on
  // by the glyph width for every byte, drawable or not.
  void drawText(int x, int y, const string& text, int index);
  // The same text turned a quarter turn to read upward: it starts at the
  // bottom (row y) and runs towards the top; glyph rows lie in the columns
  // x to x + 12.
  void drawTextUp(int x, int y, const string& text, int index);

 private:
  int width_;
  int height_;
  int colours_ = 0;
  vector<uint8_t> pixels_;
  uint8_t red_[kMaxColours] = {};
  uint8_t green_[kMaxColours] = {};
  uint8_t blue_[kMaxColours] = {};
};

}  // namespace graphing
