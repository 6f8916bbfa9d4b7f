// TouchScreen: raw samples of "/dev/ts" (4 bytes: u16 x, u16 y; (0, 0) is a
// pen-up) turned into panel points with the six-value calibration and cut
// into strokes for the page on top; the calibration file and the factory
// calibration record of "/dev/flash".
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/kstub/device.h"

namespace zl {
class ThinRunner;
}

namespace lcd {

struct Point {
  int x = 0;
  int y = 0;
};

// "x:  12, y:   7" (each value right-aligned in 4 columns).
string pointText(Point p);

// What receives the strokes: the page on top.
class TouchTarget {
 public:
  virtual ~TouchTarget() {}
  virtual void touchDown(Point p) = 0;
  virtual void touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) = 0;
  virtual void touchUp(int totalDx, int totalDy) = 0;
};

// What the touch handling asks of the controller.
class TouchOwner {
 public:
  virtual ~TouchOwner() {}
  // The page on top when there is one and it is built, else null.
  virtual TouchTarget* touchTarget() = 0;
  virtual bool backlightIsOn() = 0;
  virtual bool panelOn() = 0;
  virtual bool flipped() = 0;
  virtual void backlightOn() = 0;
  virtual void restartBacklightTimer() = 0;
  virtual void stopBacklightTimer() = 0;
};

constexpr unsigned long kFactoryRecordRequest = 0xC0044626ul;
constexpr uint32_t kFactoryCalibrationWord = 0x001E0018u;

class TouchScreen {
 public:
  explicit TouchScreen(TouchOwner* owner) : owner_(owner) {}

  // Opens "/dev/ts" (once), non-blocking, and registers it with the loop.
  void openDevice(zl::ThinRunner& runner);
  bool isOpen() const { return dev_.isOpen(); }

  bool loadCalibration();
  // The calibrated point (limited to 0..160 and 0..128).
  Point calibrate(Point raw) const;

  // One raw sample.
  void handleSample(Point raw);
  // Feeds a pen-up when a stroke is in progress.
  void releasePen();
  // The read callback: whole samples of up to 320 bytes.
  void readAvailable();

  void setAccept(bool on) { accept_ = on; }
  bool accepting() const { return accept_; }
  void setRawMode(bool on) { raw_ = on; }
  bool rawMode() const { return raw_; }
  bool strokeInProgress() const { return prev_.x != 0 || prev_.y != 0; }
  const int32_t* values() const { return cal_; }
  void setValues(const int32_t v[6]);

 private:
  TouchOwner* owner_;
  kstub::Device dev_;
  bool raw_ = false;
  bool accept_ = false;
  bool ignore_ = false;
  int32_t cal_[6] = {1000, 0, 0, 0, 1000, 0};
  Point prev_;
  int totalDx_ = 0;
  int totalDy_ = 0;
};

}  // namespace lcd
