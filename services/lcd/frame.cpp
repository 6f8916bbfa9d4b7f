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
  // Rows j that land inside both the frame and the canvas: one run per
  // column (columns are contiguous in both layouts).
  int j0 = 0, j1 = h;  // [j0, j1)
  if (ay + j0 < 0) j0 = -ay;
  if (sy + j0 < 0) j0 = -sy;
  if (ay + j1 > kFrameHeight) j1 = kFrameHeight - ay;
  if (sy + j1 > h) j1 = h - sy;
  if (j0 >= j1) return;
  for (int i = 0; i < w; ++i) {
    int fx = ax + i, cx = sx + i;
    if (fx < 0 || fx >= kFrameWidth || cx < 0 || cx >= w) continue;
    memcpy(frame + (size_t(fx) * kFrameHeight + size_t(ay + j0)) * 3,
           px + (size_t(cx) * size_t(h) + size_t(sy + j0)) * 3, size_t(j1 - j0) * 3);
  }
}

}  // namespace lcd
