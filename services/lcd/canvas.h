// Drawing surfaces of the panel: a Canvas owns 24-bit pixels in column order
// (pixel (x, y) at byte (x * height + y) * 3, R, G, B); a CanvasView draws
// into a rectangle of a parent canvas. Colours are 0xAARRGGBB; the alpha is
// applied when a pixel is drawn. Everything clips silently.
#pragma once

#include <stdint.h>

#include "core/string.h"

namespace lcd {

using Color = uint32_t;

class FontInfo;

class Canvas {
 public:
  Canvas(int width, int height, Color background, const FontInfo* font = nullptr);
  virtual ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Position in the frame.
  virtual int absX() const { return x_; }
  virtual int absY() const { return y_; }
  // Origin of the part copied to the frame.
  virtual int scrollX() const { return scrollX_; }
  virtual int scrollY() const { return scrollY_; }
  // Frees the pixels, allocates the byte count and fills with the background.
  virtual void reallocate();
  // Blends one pixel; with fillDown the whole column from y to the last row.
  virtual void setPixel(int x, int y, Color c, bool fillDown);

  void fill(Color c);
  void clear() { fill(background_); }
  void setWidth(int w);
  void setHeight(int h);
  void scrollBy(int dy);

  void drawLine(int x0, int y0, int x1, int y1, Color c, bool fillDown = false);
  void drawSmoothLine(int x0, int y0, int x1, int y1, Color c);
  void drawRect(int x, int y, int w, int h, Color c);
  void fillRect(int x, int y, int w, int h, Color outline, Color fill);

  void drawTextAt(const string& text, Color c, const FontInfo* font, int baseline, int x);
  void drawText(const string& text, Color c, const FontInfo* font, int bx, int by, int bw, int bh);
  void drawText(const string& text, Color c, const FontInfo* font) {
    drawText(text, c, font, 0, 0, width_, height_);
  }

  static int textWidth(const string& text, const FontInfo& font);
  static int textHeight(const string& text, const FontInfo& font);
  static string fitText(const string& text, const FontInfo& font, int width, bool dots);

  int width() const { return width_; }
  int height() const { return height_; }
  int x() const { return x_; }
  int y() const { return y_; }
  void setPos(int x, int y) {
    x_ = x;
    y_ = y;
  }
  void setScroll(int sx, int sy) {
    scrollX_ = sx;
    scrollY_ = sy;
  }
  Color background() const { return background_; }
  void setBackground(Color c) { background_ = c; }
  const FontInfo* font() const { return font_; }
  void setFont(const FontInfo* f) { font_ = f; }
  const unsigned char* pixels() const { return pixels_; }
  unsigned char* pixels() { return pixels_; }
  unsigned byteCount() const { return bytes_; }
  Canvas* parent() const { return parent_; }

 protected:
  // For views: no pixels of their own.
  Canvas(Canvas* parent, int x, int y, int width, int height);

  const FontInfo* font_ = nullptr;
  unsigned char* pixels_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  unsigned bytes_ = 0;
  int x_ = 0;
  int y_ = 0;
  int scrollX_ = 0;
  int scrollY_ = 0;
  Color background_ = 0xff000000;
  Canvas* parent_ = nullptr;
};

class CanvasView : public Canvas {
 public:
  CanvasView(Canvas* parent, int x, int y, int width, int height);

  int absX() const override;
  int absY() const override;
  int scrollX() const override;
  int scrollY() const override;
  void reallocate() override {}
  void setPixel(int x, int y, Color c, bool fillDown) override;
};

// One channel of a blend: (c * a + old * (255 - a)) / 255. The division is
// done as (x + 1 + (x >> 8)) >> 8, which equals x / 255 for every x up to
// 255 * 255.
inline unsigned char blend(unsigned c, unsigned old, unsigned a) {
  unsigned x = c * a + old * (255 - a);
  return static_cast<unsigned char>((x + 1 + (x >> 8)) >> 8);
}

}  // namespace lcd
