/*
 * Drives the LCD device: open() gets the handle, allocate() makes the frame buffer, and draw()
 * hands that buffer to the driver with an ioctl. The backlight is separate and is switched through
 * a sysfs file. Failures are logged and don't throw, so callers rely on the return values where
 * there are any.
 */
#include "services/lcd/screen.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/lcd/frame.h"

namespace lcd {

namespace {

const char kDevice[] = "/dev/lcd";
const char kBrightness[] = "/sys/class/leds/lcd/brightness";

}  // namespace

Screen::~Screen() { free(frame_); }

// True when the device node exists, or when kstub lists the device and its socket path exists.
bool Screen::present() {
  if (access(kDevice, F_OK) == 0) return true;
  return kstub::deviceListed(kDevice) && access(kstub::deviceSocketPath(kDevice).c_str(), F_OK) == 0;
}

bool Screen::open() {
  if (dev_.open(kDevice, O_RDWR) != 0) {
    cout << "Screen: failed to open dev: " << strerror(errno) << endl;
    return false;
  }
  return true;
}

void Screen::sendArea() {
  uint32_t area[4] = {0, 160, 0, 128};
  if (dev_.ioctl(kLcdArea, area, sizeof(area)) < 0)
    cout << "Screen: area ioctl failed: " << strerror(errno) << endl;
}

bool Screen::allocate() {
  // A second call keeps the present buffer and its contents. A new one is filled with the
  // background, so the first draw() doesn't send uninitialised memory.
  if (frame_) return true;
  frame_ = static_cast<unsigned char*>(malloc(kFrameBytes));
  if (!frame_) {
    cout << "Screen: buffer alloc failed" << endl;
    return false;
  }
  clearFrame(frame_, background_);
  return true;
}

int Screen::draw() {
  // With no buffer or no open device nothing is sent and the result is 0, not an error. A negative
  // result comes from the ioctl.
  if (!frame_ || !dev_.isOpen()) return 0;
  int r = dev_.ioctl(kLcdDraw, frame_, kFrameBytes);
  if (r < 0) {
    cout << "Screen: failed to draw " << r << " " << strerror(errno) << endl;
    return r;
  }
  return r;
}

void Screen::setFlip(bool on) {
  if (!dev_.isOpen()) return;
  int r = dev_.ioctlValue(kLcdFlip, on ? 1 : 0);
  if (r < 0) cout << "Screen: failed to invert " << r << " " << strerror(errno) << endl;
}

void Screen::setBacklight(bool on) {
  cout << "Screen: turning " << (on ? "on" : "off") << endl;
  // The leading colons are needed, as a plain open would find the member function.
  int fd = ::open(kBrightness, O_WRONLY | O_CLOEXEC | O_TRUNC);
  if (fd < 0) {
    cout << "Screen: brightness status open failed: " << strerror(errno) << endl;
    return;
  }
  const char* text = on ? "255" : "0";
  ssize_t n = ::write(fd, text, strlen(text));
  ::close(fd);
  if (n != ssize_t(strlen(text))) {
    cout << "Screen: on/off write failed: " << strerror(errno) << endl;
    return;
  }
  // Reached only after the whole text was written, so a failed switch leaves on_ at its previous
  // value.
  on_ = on;
}

void Screen::showDriverLogo() {
  // Uses a handle of its own, so the logo can be shown without open() having been called.
  kstub::Device d;
  if (d.open(kDevice, O_RDWR) != 0) {
    cout << "Screen: failed to open dev: " << strerror(errno) << endl;
    return;
  }
  d.ioctlValue(kLcdLogo, 0);
}

}  // namespace lcd
