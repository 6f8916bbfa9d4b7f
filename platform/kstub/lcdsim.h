// lcdsim: the stand-in of the panel's display driver "/dev/lcd" (device seam,
// device.h). Its requests, all of type letter 'x':
//   LCD_DRAW   0x80047800  buffer: the 61440-byte frame, 160 x 128 pixels of
//                          R, G, B in column order (pixel (x, y) at byte
//                          (x * 128 + y) * 3)
//   LCD_AREA   0x80047801  buffer: four u32 (x from, x to, y from, y to)
//   LCD_LOGO   0x7802      no argument: the driver's own boot logo
//   LCD_FLIP   0x80047803  by value: 0 or 1, the picture turned by 180 degrees
// other requests fail with ENOTTY.
//
//   lcdsim --out DIR [--names FILE] [--draw-results R,R,...]
//
// A draw whose result is 0 and whose frame differs from the last one shown
// writes DIR/frame-NNNNN.png (NNNNN counting from 00001) and DIR/latest.png
// (160 x 128 RGB, rows top-down, turned by 180 degrees while flipped, as a
// user sees it) and DIR/latest.raw (the frame as sent). --draw-results gives
// the results of the next draws in order (then 0); a line
// "draw-results R,R,..." on standard input adds to them. Every request goes
// to DIR/calls.log as one line ("open 1", "area 0 160 0 128", "draw 3 0 frame
// 00002 main menu", "flip 1", "logo", "close 1"). --names FILE names frames:
// FILE is the panel's standard output, and the last "Controller: NAME init"
// line in it when a frame is written is the frame's name in the log.
#pragma once

namespace kstub {

constexpr unsigned long LCD_DRAW = 0x80047800ul;
constexpr unsigned long LCD_AREA = 0x80047801ul;
constexpr unsigned long LCD_LOGO = 0x7802ul;
constexpr unsigned long LCD_FLIP = 0x80047803ul;
constexpr unsigned LCD_FRAME_BYTES = 160 * 128 * 3;

}  // namespace kstub
