#include "services/lcd/frame.h"

#include <string.h>

namespace lcd {

void clearFrame(unsigned char* frame, Color c) {
  unsigned char r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
  for (unsigned i = 0; i < kFrameBytes; i += 3) {
    frame[i] = r;
    frame[i + 1] = g;
    frame[i + 2] = b;
  }
}

void drawCanvas(unsigned char* frame, const Canvas& canvas) {
  const unsigned char* px = canvas.pixels();
  if (!px) return;
  int w = canvas.width(), h = canvas.height();
  int ax = canvas.absX(), ay = canvas.absY();
  int sx = canvas.scrollX(), sy = canvas.scrollY();
  for (int i = 0; i < w; ++i) {
    int fx = ax + i, cx = sx + i;
    if (fx < 0 || fx >= kFrameWidth || cx < 0 || cx >= w) continue;
    for (int j = 0; j < h; ++j) {
      int fy = ay + j, cy = sy + j;
      if (fy < 0 || fy >= kFrameHeight || cy < 0 || cy >= h) continue;
      memcpy(frame + (fx * kFrameHeight + fy) * 3, px + (size_t(cx) * size_t(h) + size_t(cy)) * 3, 3);
    }
  }
}

}  // namespace lcd
