// The display frame: 160 x 128 pixels of R, G, B in column order (61440
// bytes), and the copy of a canvas into it.
#pragma once

#include <stdint.h>

#include "services/lcd/canvas.h"

namespace lcd {

constexpr int kFrameWidth = 160;
constexpr int kFrameHeight = 128;
constexpr unsigned kFrameBytes = kFrameWidth * kFrameHeight * 3;

// Every pixel takes the colour's R, G, B (alpha ignored).
void clearFrame(unsigned char* frame, Color c);
// Copies the canvas's visible part to its place in the frame (no blend).
void drawCanvas(unsigned char* frame, const Canvas& canvas);

}  // namespace lcd
