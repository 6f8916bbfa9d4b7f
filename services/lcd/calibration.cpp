/*
 * Measures touches in raw coordinates and works out their transform to panel pixels. init switches
 * the touch to raw mode; touchDown and touchMove then feed samples to add, and touchUp averages
 * them into one point and shows the next target. The size of points_ is the page's state: at four,
 * finish solves, checks and stores the result, and at five the page closes or starts over. leave
 * ends raw mode.
 */
#include "services/lcd/calibration.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"

namespace lcd {

namespace {

// Indexed by the number of points already taken. solveCalibration repeats the first three and the
// limits in checkCalibration rest on the fourth, so a moved target must be changed there too.
const Point kTargets[4] = {{26, 66}, {108, 33}, {108, 99}, {59, 42}};
const Color kInk = 0xFF080808;

const FontInfo& calFont() {
  static FontInfo f(2);
  return f;
}

// 3 x 3 determinant by cofactor expansion along the first row (64-bit, so
// that no raw value can overflow it).
int64_t det3(const int64_t m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The numerator of Cramer's rule: the matrix of raw points with one column replaced by the wanted
// panel coordinates.
int64_t replaced(const Point p[3], int column, const int32_t col[3]) {
  int64_t m[3][3];
  for (int r = 0; r < 3; ++r) {
    m[r][0] = p[r].x;
    m[r][1] = p[r].y;
    m[r][2] = 1;
    m[r][column] = col[r];
  }
  return det3(m);
}

}  // namespace

bool solveCalibration(const Point p[3], int32_t out[6]) {
  int64_t m[3][3];
  for (int r = 0; r < 3; ++r) {
    m[r][0] = p[r].x;
    m[r][1] = p[r].y;
    m[r][2] = 1;
  }
  int64_t d = det3(m);
  cout << "Calibration: determinant: " << d << endl;
  if (d == 0) return false;
  const int32_t tx[3] = {26, 108, 108}, ty[3] = {66, 33, 99};
  int64_t ax1 = replaced(p, 0, tx), ax2 = replaced(p, 1, tx), ax3 = replaced(p, 2, tx);
  int64_t ay1 = replaced(p, 0, ty), ay2 = replaced(p, 1, ty), ay3 = replaced(p, 2, ty);
  cout << "Ax1: " << ax1 << ", Ax2: " << ax2 << ", Ax3: " << ax3 << endl;
  cout << "Ay1: " << ay1 << ", Ay2: " << ay2 << ", Ay3: " << ay3 << endl;
  // The factors are kept in thousandths, the offsets in whole pixels. Raw points at exactly ten
  // times the targets give ax = 54120 * 1000 / 541200 = 100 and dX = 0.
  out[0] = int32_t(ax1 * 1000 / d);
  out[1] = int32_t(ax2 * 1000 / d);
  out[2] = int32_t(ax3 / d);
  out[3] = int32_t(ay1 * 1000 / d);
  out[4] = int32_t(ay2 * 1000 / d);
  out[5] = int32_t(ay3 / d);
  cout << "ax: " << out[0] << ", bx: " << out[1] << ", dX: " << out[2] << endl;
  cout << "ay: " << out[3] << ", by: " << out[4] << ", dY: " << out[5] << endl;
  return true;
}

bool checkCalibration(const int32_t c[6], Point p) {
  int64_t x = int64_t(c[0]) * p.x / 1000 + int64_t(c[1]) * p.y / 1000 + c[2];
  int64_t y = int64_t(c[3]) * p.x / 1000 + int64_t(c[4]) * p.y / 1000 + c[5];
  cout << "Calibration: checking last point: x: " << x << ", y: " << y << ", against: x: 59, y: 42" << endl;
  // Allows 6 pixels either way on each axis.
  return x >= 53 && x <= 65 && y >= 36 && y <= 48;
}

CalibrationScreen::CalibrationScreen() : ScreenObject(0, 0) { font_ = &calFont(); }

void CalibrationScreen::build() { canvas_ = new Canvas(160, 128, 0xFFFFFFFF, font_); }

void CalibrationScreen::drawTarget(int x, int y) {
  canvas_->drawLine(x - 3, y - 3, x + 3, y + 3, kInk);
  canvas_->drawLine(x - 3, y + 3, x + 3, y - 3, kInk);
}

void CalibrationScreen::init() {
  cout << "Controller: calibration init" << endl;
  sumX_ = sumY_ = 0;
  count_ = 0;
  memset(coef_, 0, sizeof(coef_));
  points_.clear();
  canvas_->clear();
  drawTarget(kTargets[0].x, kTargets[0].y);
  panel_->touch().setRawMode(true);
}

void CalibrationScreen::leave() {
  points_.clear();
  panel_->touch().setRawMode(false);
  panel_->touch().loadCalibration();
}

void CalibrationScreen::add(Point raw) {
  sumX_ += raw.x;
  sumY_ += raw.y;
  ++count_;
  cout << "Calibration: got: " << pointText(raw) << ", totalCount: " << count_ << ", tmpX: " << sumX_
       << ", tmpY: " << sumY_ << endl;
}

void CalibrationScreen::touchDown(Point p) { add(p); }
void CalibrationScreen::touchMove(Point p, int, int, int&, int&) { add(p); }

void CalibrationScreen::touchUp(int, int) {
  // A release without samples has no average and would divide by zero.
  if (count_ == 0) return;
  Point avg{int(sumX_ / count_), int(sumY_ / count_)};
  points_.push_back(avg);
  cout << "Calibration point " << points_.size() << ": " << pointText(avg) << endl;
  sumX_ = sumY_ = 0;
  count_ = 0;
  canvas_->clear();
  if (points_.size() < 4) drawTarget(kTargets[points_.size()].x, kTargets[points_.size()].y);
  if (points_.size() == 4) {
    finish();
  } else if (points_.size() == 5) {
    // This tap only answers the result text: if a stored calibration loads, the page closes,
    // otherwise measuring starts again at the first target.
    if (panel_->touch().loadCalibration()) {
      panel_->popScreen(0);
      return;
    }
    init();
  }
  panel_->redraw();
}

void CalibrationScreen::finish() {
  if (!solveCalibration(points_.data(), coef_)) {
    // Three points on one line give no transform: measured again from T1.
    cout << "Calibration: calibration failed" << endl;
    // init clears the canvas, so the text has to be drawn after it.
    init();
    canvas_->drawText("Calibration failed\nTry again!", kInk, font_);
    return;
  }
  bool ok = checkCalibration(coef_, points_[3]);
  cout << "Calibration: calibration " << (ok ? "is successful" : "failed") << endl;
  if (!ok) {
    // The four points stay in points_, so the next tap counts as the fifth.
    canvas_->drawText("Calibration failed\nTry again!", kInk, font_);
    return;
  }
  unsigned char b[24];
  // Stored low byte first in the order of coef_. The cast to uint32_t keeps the shifts well
  // defined for negative values: -2 becomes FE FF FF FF.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<unsigned char>(uint32_t(coef_[i]) >> (8 * j));
  if (zl::writeFile(zl::rootPath("/zelu/store/glintpad-calibration").c_str(), b, 24))
    cout << "Calibration: calibration written to user file" << endl;
  canvas_->drawText("Calibration successful\nTap to continue", kInk, font_);
}

}  // namespace lcd
