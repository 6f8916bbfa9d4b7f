// Screen: the display device "/dev/lcd" (through the device seam), the
// frame sent to it, the backlight and the background colour.
#pragma once

#include <stdint.h>

#include "platform/kstub/device.h"
#include "services/lcd/canvas.h"

namespace lcd {

constexpr unsigned long kLcdDraw = 0x80047800ul;
constexpr unsigned long kLcdArea = 0x80047801ul;
constexpr unsigned long kLcdLogo = 0x7802ul;
constexpr unsigned long kLcdFlip = 0x80047803ul;

class Screen {
 public:
  Screen() = default;
  ~Screen();

  // True when the display device is there (the driver's node, or its
  // stand-in when the seam may use one).
  static bool present();
  // Opens the device read-write. False with the failure printed.
  bool open();
  bool isOpen() const { return dev_.isOpen(); }
  // Sends the area request (0, 160, 0, 128); a failure is printed.
  void sendArea();
  // Allocates the frame once. False when that fails.
  bool allocate();
  unsigned char* frame() { return frame_; }
  bool hasFrame() const { return frame_ != nullptr; }

  // The draw request with the current frame: its result (nonzero asks for
  // another draw).
  int draw();
  void setFlip(bool on);
  // Writes the backlight file; the on flag follows a successful write.
  void setBacklight(bool on);
  bool on() const { return on_; }
  void setOnFlag(bool on) { on_ = on; }
  // The driver's own logo on a freshly opened descriptor.
  void showDriverLogo();

  Color background() const { return background_; }
  void setBackground(Color c) { background_ = c; }

 private:
  kstub::Device dev_;
  unsigned char* frame_ = nullptr;
  bool on_ = false;
  Color background_ = 0xff000000;
};

}  // namespace lcd
