/*
 * Holds an image as one palette index per pixel and draws lines and text into it. The drawing
 * methods all end in setPixel, which drops whatever lies outside the image or uses an unallocated
 * index, so callers may draw across the edges. Colours have to be allocated before they are drawn
 * with.
 */
#include "services/graphing/palette_image.h"

#include "services/graphing/font.h"

namespace graphing {

// If either size is not positive both become 0, which keeps the sizes in step with the empty pixel
// store.
PaletteImage::PaletteImage(int width, int height)
    : width_(width > 0 && height > 0 ? width : 0), height_(width > 0 && height > 0 ? height : 0) {
  pixels_.resize(size_t(unsigned(width_)) * unsigned(height_), 0);
}

int PaletteImage::allocateColour(int r, int g, int b) {
  if (colours_ >= kMaxColours) return -1;
  red_[colours_] = uint8_t(r);
  green_[colours_] = uint8_t(g);
  blue_[colours_] = uint8_t(b);
  return colours_++;
}

void PaletteImage::setPixel(int x, int y, int index) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  // Also catches the -1 of a failed allocation, which would otherwise become index 255 in the
  // cast.
  if (index < 0 || index >= colours_) return;
  pixels_[size_t(y) * unsigned(width_) + unsigned(x)] = uint8_t(index);
}

int PaletteImage::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  return pixels_[size_t(y) * unsigned(width_) + unsigned(x)];
}

void PaletteImage::verticalToBase(int x, int y, int index) {
  int top = y < kBaseRow ? y : kBaseRow;
  int bottom = y < kBaseRow ? kBaseRow : y;
  // The rows are limited here so that a far-off y does not cost a long loop; setPixel checks the
  // column.
  if (top < 0) top = 0;
  if (bottom >= height_) bottom = height_ - 1;
  for (int r = top; r <= bottom; ++r) setPixel(x, r, index);
}

void PaletteImage::drawLine(int x0, int y0, int x1, int y1, int index) {
  int dx = x1 > x0 ? x1 - x0 : x0 - x1;
  int dy = y1 > y0 ? y0 - y1 : y1 - y0;  // negative
  int sx = x0 < x1 ? 1 : -1;
  int sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    setPixel(x0, y0, index);
    if (x0 == x1 && y0 == y1) break;
    // Taken once for both tests, as a diagonal step changes err in between. From (0,0) to (3,1)
    // the pixels are (0,0), (1,0), (2,1) and (3,1).
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

void PaletteImage::drawText(int x, int y, const string& text, int index) {
  const BitmapFont& f = font6x13();
  for (unsigned i = 0; i < text.size(); ++i, x += f.width) {
    unsigned code = uint8_t(text[i]);
    if (!f.hasGlyph(code)) continue;
    const unsigned char* g = f.glyph(code);
    for (int r = 0; r < f.height; ++r)
      for (int c = 0; c < f.width; ++c)
        if (g[r * f.width + c]) setPixel(x + c, y + r, index);
  }
}

void PaletteImage::drawTextUp(int x, int y, const string& text, int index) {
  const BitmapFont& f = font6x13();
  // Turned a quarter turn counter-clockwise: glyph row r lands in column
  // x + r, glyph column c in row y - c.
  for (unsigned i = 0; i < text.size(); ++i, y -= f.width) {
    unsigned code = uint8_t(text[i]);
    if (!f.hasGlyph(code)) continue;
    const unsigned char* g = f.glyph(code);
    for (int r = 0; r < f.height; ++r)
      for (int c = 0; c < f.width; ++c)
        if (g[r * f.width + c]) setPixel(x + r, y - c, index);
  }
}

}  // namespace graphing
