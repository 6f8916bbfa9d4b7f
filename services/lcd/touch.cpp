/*
 * Reads pen samples from /dev/ts and turns them into touchDown, touchMove and touchUp calls on the
 * page the owner currently shows. A sample is four bytes; it is mapped to panel coordinates with
 * six coefficients, turned round if the display is flipped, and then run through the stroke state.
 * A sample of (0, 0) means the pen was lifted, and prev_ at (0, 0) means no stroke is open. The
 * coefficients come from the user's file or, failing that, from the factory record in flash, and
 * have to be loaded before mapped samples make sense.
 */
#include "services/lcd/touch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/runner.h"

namespace lcd {

namespace {

// Holds 24 bytes: six little-endian 32-bit values in the order ax, bx, dX, ay, by, dY.
const char kCalibrationFile[] = "/zelu/store/glintpad-calibration";

int32_t le32(const unsigned char* p) {
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

string num4(int v) {
  char b[16];
  snprintf(b, sizeof(b), "%4d", v);
  return string(b);
}

}  // namespace

string pointText(Point p) {
  string s = "x: ";
  s += num4(p.x);
  s += ", y: ";
  s += num4(p.y);
  return s;
}

void TouchScreen::openDevice(zl::ThinRunner& runner) {
  if (dev_.isOpen()) return;
  if (dev_.open("/dev/ts", O_RDONLY) != 0) {
    cout << "Failed to open ts dev: " << strerror(errno) << endl;
    return;
  }
  // readAvailable() runs on the runner's thread of control, where a blocking read would hold up
  // everything else. Closing on failure lets a later call try again from the start.
  if (dev_.setNonBlocking(true) != 0) {
    cout << "Failed to set O_NONBLOCK: " << strerror(errno) << endl;
    dev_.close();
    return;
  }
  runner.addSocket(dev_.pollFd(), zl::ThinRunner::READ, [this](int, unsigned) { readAvailable(); });
}

void TouchScreen::setValues(const int32_t v[6]) { memcpy(cal_, v, sizeof(cal_)); }

// On false, cal_ is left as it was. A user file with fewer than 24 bytes counts as absent, and the
// factory record is tried next.
bool TouchScreen::loadCalibration() {
  bool have = false;
  int32_t v[6];
  int fd = ::open(zl::rootPath(kCalibrationFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    cout << "TouchScreen: failed to open user calibration!" << endl;
  } else {
    unsigned char b[24];
    ssize_t n = ::read(fd, b, sizeof(b));
    ::close(fd);
    if (n != 24) {
      cout << "TouchScreen: failed to read user calibration!" << endl;
    } else {
      for (int i = 0; i < 6; ++i) v[i] = le32(b + 4 * i);
      have = true;
    }
  }
  if (!have) {
    kstub::Device flash;
    if (flash.open("/dev/flash", O_RDWR) != 0) {
      cout << "Calibration: failed to open flash device: " << strerror(errno) << endl;
      return false;
    }
    unsigned char rec[28];
    uint32_t word = kFactoryCalibrationWord;
    memcpy(rec, &word, 4);
    // Filled with 0xff so that values left unwritten read back as -1, the mark of an empty record.
    // Only six times -1 means uncalibrated; a single -1 is a valid coefficient.
    memset(rec + 4, 0xff, 24);
    if (flash.ioctl(kFactoryRecordRequest, rec, sizeof(rec)) < 0) {
      cout << "TouchScreen: failed to read factory calibration: " << strerror(errno) << endl;
      return false;
    }
    bool none = true;
    for (int i = 0; i < 6; ++i) {
      v[i] = le32(rec + 4 + 4 * i);
      if (v[i] != -1) none = false;
    }
    if (none) {
      cout << "TouchScreen: need calibrating!" << endl;
      return false;
    }
    // calibrate() works on cal_, so the values must be in place before the probe. With 0, 50, -5,
    // 50, 0, -5 the raw point (4095, 100) maps to (0, 128): x is below y, so the axes are
    // exchanged. The corrected set is stored by the second setValues() below.
    setValues(v);
    Point far = calibrate(Point{4095, 100});
    if (far.x < far.y) {
      int32_t t = v[0];
      v[0] = v[1];
      v[1] = t;
      t = v[3];
      v[3] = v[4];
      v[4] = t;
      cout << "TouchScreen: switching calibration data" << endl;
    }
  }
  setValues(v);
  cout << "TouchScreen: loading calibration data " << endl;
  cout << "ax: " << cal_[0] << ", bx: " << cal_[1] << ", dX: " << cal_[2] << endl;
  cout << "ay: " << cal_[3] << ", by: " << cal_[4] << ", dY: " << cal_[5] << endl;
  return true;
}

// Coefficients are in thousandths and the offsets in pixels. With 50, 0, -5, 0, 50, -5 the raw
// point (1700, 540) gives 85 - 5 = 80 and 27 - 5 = 22. Results are limited to 0..160 and 0..128,
// both ends included.
Point TouchScreen::calibrate(Point raw) const {
  // 64-bit products: raw values are 16-bit, the coefficients 32-bit.
  int64_t x = int64_t(raw.x) * cal_[0] / 1000 + int64_t(raw.y) * cal_[1] / 1000 + cal_[2];
  int64_t y = int64_t(raw.x) * cal_[3] / 1000 + int64_t(raw.y) * cal_[4] / 1000 + cal_[5];
  if (x < 0) x = 0;
  if (x > 160) x = 160;
  if (y < 0) y = 0;
  if (y > 128) y = 128;
  return Point{int(x), int(y)};
}

void TouchScreen::readAvailable() {
  unsigned char buf[320];
  ssize_t n = dev_.read(buf, sizeof(buf));
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) cout << "TouchScreen read fail: " << strerror(errno) << endl;
    return;
  }
  // Checked after the read, so samples that arrive while input is off are consumed and not
  // delivered late.
  if (!accept_) return;
  // Two little-endian 16-bit values make a sample. An incomplete one at the end is dropped: six
  // bytes give one point.
  for (ssize_t at = 0; at + 4 <= n; at += 4) {
    Point p{buf[at] | (buf[at + 1] << 8), buf[at + 2] | (buf[at + 3] << 8)};
    handleSample(p);
    // Handling a sample can switch input off; the rest of the buffer then belongs to nobody.
    if (!accept_) break;
  }
}

void TouchScreen::releasePen() {
  if (strokeInProgress()) handleSample(Point{0, 0});
}

void TouchScreen::handleSample(Point p) {
  TouchTarget* page = owner_->touchTarget();
  if (!page) return;
  // Tested on the raw values, because the offsets would move (0, 0) elsewhere.
  bool up = p.x == 0 && p.y == 0;
  if (!up && !raw_) {
    p = calibrate(p);
    if (owner_->flipped()) {
      p.x = 160 - p.x;
      p.y = 128 - p.y;
    }
  }
  if (up) {
    // Must be worked out before prev_ is cleared below.
    bool counts = prev_.x != 0 && prev_.y != 0;
    if (counts && !owner_->backlightIsOn() && owner_->panelOn()) owner_->backlightOn();
    prev_ = Point{};
    if (counts && !ignore_) {
      cout << "TS: totalDx: " << totalDx_ << ", totalDy: " << totalDy_ << endl;
      page->touchUp(totalDx_, totalDy_);
    } else {
      cout << "TS: no other points received - ignoring!" << endl;
    }
    owner_->restartBacklightTimer();
    return;
  }
  if (prev_.x == 0 && prev_.y == 0) {
    ignore_ = false;
    totalDx_ = 0;
    totalDy_ = 0;
    prev_ = p;
    if (owner_->backlightIsOn()) {
      owner_->stopBacklightTimer();
      page->touchDown(p);
      cout << "TS: " << pointText(p) << endl;
    } else {
      cout << "TS: screen is off, ignoring points" << endl;
    }
    return;
  }
  if (ignore_) return;
  // The rest of a stroke on a dark screen is ignored, and ignore_ stays set until the first point
  // of the next stroke.
  if (!owner_->backlightIsOn()) {
    ignore_ = true;
    return;
  }
  int dx = p.x - prev_.x, dy = p.y - prev_.y;
  // The totals are signed sums, so moving there and back cancels out.
  totalDx_ += dx;
  totalDy_ += dy;
  cout << "TS: " << pointText(prev_) << " -> " << pointText(p) << ", dx: " << num4(dx) << ", dy: " << num4(dy)
       << ", tDx: " << num4(totalDx_) << ", tDy: " << num4(totalDy_) << endl;
  page->touchMove(p, dx, dy, totalDx_, totalDy_);
  prev_ = p;
}

}  // namespace lcd
