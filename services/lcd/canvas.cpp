/*
 * Draws lines, rectangles and text into an off-screen RGB buffer laid out column by column. The
 * shapes all end in setPixel, which clips and blends, so they need no bounds tests of their own;
 * an opaque fill writes the buffer directly. A CanvasView passes its pixels on to its parent,
 * shifted by its position. Changing a canvas's size discards the picture, so it has to be drawn
 * again afterwards.
 */
#include "services/lcd/canvas.h"

#include <stdlib.h>
#include <string.h>

#include "core/iostream.h"
#include "services/lcd/font.h"

namespace lcd {

// A negative size counts as 0, which leaves the canvas without a buffer; setPixel then draws
// nothing.
Canvas::Canvas(int width, int height, Color background, const FontInfo* font)
    : font_(font), width_(width > 0 ? width : 0), height_(height > 0 ? height : 0), background_(background) {
  bytes_ = unsigned(width_) * unsigned(height_) * 3;
  reallocate();
}

Canvas::Canvas(Canvas* parent, int x, int y, int width, int height)
    : font_(parent->font_), width_(width), height_(height), x_(x), y_(y),
      background_(parent->background_), parent_(parent) {}

Canvas::~Canvas() { free(pixels_); }

// Replaces the buffer by a new one filled with the background. When memory runs out, bytes_
// becomes 0 and pixels_ stays null, which setPixel and fill test for.
void Canvas::reallocate() {
  free(pixels_);
  pixels_ = nullptr;
  if (!bytes_) return;
  pixels_ = static_cast<unsigned char*>(malloc(bytes_));
  if (!pixels_) {
    bytes_ = 0;
    return;
  }
  unsigned char r = (background_ >> 16) & 0xff, g = (background_ >> 8) & 0xff, b = background_ & 0xff;
  for (unsigned i = 0; i + 2 < bytes_; i += 3) {
    pixels_[i] = r;
    pixels_[i + 1] = g;
    pixels_[i + 2] = b;
  }
}

// With fillDown, everything from y to the bottom of the column is blended, as one contiguous run
// of the buffer. A y above the top then starts at row 0; one below the bottom draws nothing.
void Canvas::setPixel(int x, int y, Color c, bool fillDown) {
  unsigned a = c >> 24;
  if (x < 0 || a == 0 || !pixels_ || x >= width_) return;
  int from = y, to = y;
  if (fillDown) {
    if (from < 0) from = 0;
    to = height_ - 1;
  } else if (y < 0 || y >= height_) {
    return;
  }
  if (from > to) return;
  size_t first = (size_t(x) * size_t(height_) + size_t(from)) * 3;
  size_t end = (size_t(x) * size_t(height_) + size_t(to) + 1) * 3;
  if (end > bytes_) return;
  unsigned r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
  unsigned char* p = pixels_ + first;
  unsigned char* stop = pixels_ + end;
  if (a == 255) {
    // Opaque: the blend gives the colour itself.
    for (; p < stop; p += 3) {
      p[0] = static_cast<unsigned char>(r);
      p[1] = static_cast<unsigned char>(g);
      p[2] = static_cast<unsigned char>(b);
    }
    return;
  }
  // The colour's share of each channel is the same for every row.
  unsigned ra = r * a, ga = g * a, ba = b * a, keep = 255 - a;
  // A filled column mostly crosses runs of one colour (the background, an
  // earlier fill): the last pixel's blend is kept and reused for its run.
  unsigned char in0 = 0, in1 = 0, in2 = 0, out0 = 0, out1 = 0, out2 = 0;
  bool known = false;
  for (; p < stop; p += 3) {
    if (!known || p[0] != in0 || p[1] != in1 || p[2] != in2) {
      in0 = p[0];
      in1 = p[1];
      in2 = p[2];
      // (x + 1 + (x >> 8)) >> 8 divides by 255 without a division. Red 255 at alpha 128 over 0
      // gives x0 = 32640, and (32640 + 1 + 127) >> 8 = 128.
      unsigned x0 = ra + in0 * keep, x1 = ga + in1 * keep, x2 = ba + in2 * keep;
      out0 = static_cast<unsigned char>((x0 + 1 + (x0 >> 8)) >> 8);
      out1 = static_cast<unsigned char>((x1 + 1 + (x1 >> 8)) >> 8);
      out2 = static_cast<unsigned char>((x2 + 1 + (x2 >> 8)) >> 8);
      known = true;
    }
    p[0] = out0;
    p[1] = out1;
    p[2] = out2;
  }
}

void Canvas::fill(Color c) {
  if ((c >> 24) == 255 && pixels_) {
    // Opaque: every pixel takes the colour, as setPixel would set it.
    unsigned char r = static_cast<unsigned char>(c >> 16), g = static_cast<unsigned char>(c >> 8),
                  b = static_cast<unsigned char>(c);
    unsigned n = bytes_ - bytes_ % 3;
    if (n == 0) return;
    pixels_[0] = r;
    pixels_[1] = g;
    pixels_[2] = b;
    // Each copy doubles the run of filled pixels.
    for (unsigned done = 3; done < n;) {
      unsigned step = done < n - done ? done : n - done;
      memcpy(pixels_ + done, pixels_, step);
      done += step;
    }
    return;
  }
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) setPixel(x, y, c, false);
}

void Canvas::setWidth(int w) {
  if (w <= 0 || w == width_) return;
  width_ = w;
  bytes_ = unsigned(width_) * unsigned(height_) * 3;
  reallocate();
}

void Canvas::setHeight(int h) {
  if (h <= 0 || h == height_) return;
  height_ = h;
  bytes_ = unsigned(width_) * unsigned(height_) * 3;
  reallocate();
}

void Canvas::scrollBy(int dy) {
  scrollY_ += dy;
  if (scrollY_ < 0) scrollY_ = 0;
  // Stops where a window of 128 rows reaches the canvas's end: with y_ = 0 and a height of 300, a
  // scroll to 200 becomes 172.
  if (scrollY_ - y_ + 128 >= height_) scrollY_ = y_ + height_ - 128;
}

// Bresenham's algorithm: err decides whether a step goes along x, y or both. From (0, 0) to (4, 2)
// it sets (0, 0), (1, 0), (2, 1), (3, 1) and (4, 2).
void Canvas::drawLine(int x0, int y0, int x1, int y1, Color c, bool fillDown) {
  int dx = abs(x1 - x0), dy = abs(y1 - y0);
  int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  int x = x0, y = y0;
  bool first = true;
  int prevX = 0;
  for (;;) {
    // A steep line has several pixels in one column; the fill runs only at the first, since
    // repeating it would blend a translucent colour over the same rows again.
    setPixel(x, y, c, fillDown && (first || x != prevX));
    first = false;
    prevX = x;
    if (x == x1 && y == y1) break;
    int e2 = 2 * err;
    if (e2 > -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 < dx) {
      err += dx;
      y += sy;
    }
  }
}

void Canvas::drawSmoothLine(int x0, int y0, int x1, int y1, Color c) {
  if (y0 > y1) {
    int t = y0;
    y0 = y1;
    y1 = t;
    t = x0;
    x0 = x1;
    x1 = t;
  }
  int dx = abs(x1 - x0), dy = y1 - y0;
  // These directions need no smoothing, and dx == dy would make adj 65536, which a uint16_t cuts
  // to 0.
  if (dx == 0 || dy == 0 || dx == dy) {
    drawLine(x0, y0, x1, y1, c, false);
    return;
  }
  int sx = x1 > x0 ? 1 : -1;
  unsigned ca = c >> 24;
  Color rgb = c & 0xffffff;
  setPixel(x0, y0, c, false);
  uint16_t acc = 0;
  int x = x0, y = y0;
  if (dx < dy) {
    // acc is the fraction of the way to the next column, and its wrap-around is the carry that
    // moves x. For dx = 1 and dy = 4, adj is 16384, so an opaque colour gets the alphas 191 and 64
    // in the first row, then 127 and 128, then 63 and 192.
    uint16_t adj = uint16_t((unsigned(dx) << 16) / unsigned(dy));
    for (int n = dy - 1; n > 0; --n) {
      uint16_t before = acc;
      acc = uint16_t(acc + adj);
      if (acc < before) x += sx;
      ++y;
      unsigned w = acc >> 8;
      setPixel(x, y, rgb | (((255 - w) & ca) << 24), false);
      setPixel(x + sx, y, rgb | ((w & ca) << 24), false);
    }
  } else {
    uint16_t adj = uint16_t((unsigned(dy) << 16) / unsigned(dx));
    for (int n = dx - 1; n > 0; --n) {
      uint16_t before = acc;
      acc = uint16_t(acc + adj);
      x += sx;
      if (acc < before) ++y;
      unsigned w = acc >> 8;
      setPixel(x, y, rgb | (((255 - w) & ca) << 24), false);
      setPixel(x, y + 1, rgb | ((w & ca) << 24), false);
    }
  }
  setPixel(x1, y1, c, false);
}

// Spans columns x to x + w but rows y to y + h - 1: w = 10 and h = 5 cover 11 columns and 5 rows.
// The sides leave out the top and bottom rows, whose corners are already drawn.
void Canvas::drawRect(int x, int y, int w, int h, Color c) {
  if (w == 0 && h == 0) return;
  for (int i = x; i <= x + w; ++i) setPixel(i, y, c, false);
  for (int i = x; i <= x + w; ++i) setPixel(i, y + h - 1, c, false);
  if (h >= 3) {
    for (int j = y + 1; j <= y + h - 2; ++j) {
      setPixel(x, j, c, false);
      setPixel(x + w, j, c, false);
    }
  }
}

void Canvas::fillRect(int x, int y, int w, int h, Color outline, Color fillColor) {
  drawRect(x, y, w, h, outline);
  // Fewer than three rows leave no inside. The fill keeps off the outline, whose pixels would
  // otherwise be blended again.
  if (h < 3) return;
  for (int i = x + 1; i <= x + w - 1; ++i)
    for (int j = y + 1; j <= y + h - 2; ++j) setPixel(i, j, fillColor, false);
}

void Canvas::drawTextAt(const string& text, Color c, const FontInfo* font, int baseline, int x) {
  if (!font) font = font_;
  if (!font) {
    cout << "Error: No font specified!" << endl;
    return;
  }
  const unsigned char* strip = font->strip();
  unsigned stripLen = font->stripLength();
  unsigned ca = c >> 24;
  Color rgb = c & 0xffffff;
  int pen = 0;
  for (unsigned i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\n') {
      baseline += font->lineHeight() + 2;
      pen = 0;
      continue;
    }
    const Glyph& g = font->glyph(ch);
    // rise lifts the glyph's lower edge off the baseline: baseline 20, rise 0 and h 8 give rows 12
    // to 19.
    int top = baseline - g.rise - g.h;
    int left = x + pen + g.bearing;
    for (int r = 0; r < g.h; ++r) {
      for (int col = 0; col < g.w; ++col) {
        unsigned at = unsigned(g.offset) + unsigned(r) * g.w + unsigned(col);
        if (at >= stripLen) continue;
        unsigned a = strip[at] & ca;
        if (a) setPixel(left + col, top + r, rgb | (a << 24), false);
      }
    }
    pen += g.advance;
  }
}

void Canvas::drawText(const string& text, Color c, const FontInfo* font, int bx, int by, int bw, int bh) {
  if (!font) font = font_;
  if (!font) {
    cout << "Error: No font specified!" << endl;
    return;
  }
  int step = font->lineHeight() + 2;
  int centre = bx + bw / 2;
  // With a line height of 12 (step 14), by = 0 and bh = 128, two lines have a textHeight of 14, so
  // their baselines are 64 + 7 - 7 + 2 = 66 and 80.
  int baseline = by + bh / 2 + step / 2 - textHeight(text, *font) / 2 + 2;
  unsigned start = 0;
  for (;;) {
    unsigned end = start;
    while (end < text.size() && text[end] != '\n') ++end;
    string line = text.substr(start, end - start);
    drawTextAt(line, c, font, baseline, centre - textWidth(line, *font) / 2);
    if (end >= text.size()) break;
    start = end + 1;
    baseline += step;
  }
}

int Canvas::textWidth(const string& text, const FontInfo& font) {
  int widest = 0, cur = 0;
  bool anyBreak = false;
  for (unsigned i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      anyBreak = true;
      if (cur > widest) widest = cur;
      cur = 0;
      continue;
    }
    cur += font.glyph(text[i]).advance;
  }
  if (!anyBreak) return cur;
  return widest ? widest : cur;
}

// Breaks are counted, not lines, so several lines yield the distance from the first baseline to
// the last; a single line yields its tallest glyph.
int Canvas::textHeight(const string& text, const FontInfo& font) {
  int breaks = 0, tallest = 0;
  for (unsigned i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++breaks;
      continue;
    }
    int h = font.glyph(text[i]).h;
    if (h > tallest) tallest = h;
  }
  return breaks ? breaks * (font.lineHeight() + 2) : tallest;
}

string Canvas::fitText(const string& text, const FontInfo& font, int width, bool dots) {
  if (textWidth(text, font) <= width) return text;
  string t = text;
  while (!t.empty() && textWidth(t, font) > width) t.resize(t.size() - 1);
  // The dots replace the last two characters, so a text cut to "interfac" becomes "interf.."; a
  // remainder of five or fewer keeps its letters.
  if (dots && t.size() > 5) {
    t[t.size() - 2] = '.';
    t[t.size() - 1] = '.';
  }
  return t;
}

CanvasView::CanvasView(Canvas* parent, int x, int y, int width, int height)
    : Canvas(parent, x, y, width, height) {}

int CanvasView::absX() const { return parent_->absX() + x_; }
int CanvasView::absY() const { return parent_->absY() + y_; }
int CanvasView::scrollX() const { return parent_->scrollX(); }
int CanvasView::scrollY() const { return parent_->scrollY(); }

// Pixel (3, 4) of a view at (10, 20) goes to (13, 24) of the parent, which clips it again and must
// outlive the view.
void CanvasView::setPixel(int x, int y, Color c, bool fillDown) {
  int px = x + x_, py = y + y_;
  if (px < x_ || px > x_ + width_ || py < y_ || py > y_ + height_) return;
  parent_->setPixel(px, py, c, fillDown);
}

}  // namespace lcd
