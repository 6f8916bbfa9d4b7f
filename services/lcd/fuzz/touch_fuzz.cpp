// libFuzzer: a stream of touch samples (after 24 bytes of calibration
// values) cut into strokes for a page that checks what it gets.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "services/lcd/touch.h"

namespace {

// Aborts on a point outside 0 to 160 by 0 to 128, both ends included. With raw set the limits do
// not apply.
class Page : public lcd::TouchTarget {
 public:
  void touchDown(lcd::Point p) override { check(p); }
  void touchMove(lcd::Point p, int, int, int& tdx, int& tdy) override {
    check(p);
    if (p.x & 1) tdx = 0;  // pages may reset the totals
    if (p.y & 1) tdy = 0;
  }
  void touchUp(int, int) override {}
  bool raw = false;

 private:
  void check(lcd::Point p) {
    if (!raw && (p.x < 0 || p.x > 160 || p.y < 0 || p.y > 128)) abort();
  }
};

// Answers the touch screen from plain fields, so the input decides the starting state, and
// backlightOn() changes what later samples meet.
class Owner : public lcd::TouchOwner {
 public:
  lcd::TouchTarget* touchTarget() override { return &page; }
  bool backlightIsOn() override { return on; }
  bool panelOn() override { return true; }
  bool flipped() override { return flip; }
  void backlightOn() override { on = true; }
  void restartBacklightTimer() override {}
  void stopBacklightTimer() override {}
  Page page;
  bool on = true;
  bool flip = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 24 calibration bytes and one flag byte must be there before any sample.
  if (size < 25) return 0;
  Owner owner;
  lcd::TouchScreen ts(&owner);
  int32_t cal[6];
  memcpy(cal, data, 24);
  ts.setValues(cal);
  // One byte carries three flags: 5 means flipped, backlight off and raw mode on.
  owner.flip = data[24] & 1;
  owner.on = data[24] & 2;
  ts.setRawMode(data[24] & 4);
  owner.page.raw = data[24] & 4;
  for (size_t at = 25; at + 4 <= size; at += 4) {
    // Coordinates come low byte first: 0x34 0x01 gives 308.
    lcd::Point p{data[at] | (data[at + 1] << 8), data[at + 2] | (data[at + 3] << 8)};
    ts.handleSample(p);
  }
  // Lifts the pen, as the data may end in the middle of a stroke.
  ts.releasePen();
  return 0;
}
