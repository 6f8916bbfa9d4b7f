// The touch calibration page (page 0): three targets measured in raw mode,
// the raw-to-panel transform solved from them and checked on a fourth.
#pragma once

#include <stdint.h>

#include "services/lcd/screen_object.h"

namespace lcd {

// Solves the six coefficients (ax, bx, dX, ay, by, dY) that map the raw
// points p[0..2] onto the targets (26, 66), (108, 33), (108, 99). False
// when the points are collinear (determinant 0): nothing can be solved.
bool solveCalibration(const Point p[3], int32_t out[6]);
// The check of the fourth raw point against target (59, 42).
bool checkCalibration(const int32_t c[6], Point p4);

class CalibrationScreen : public ScreenObject {
 public:
  CalibrationScreen();

  void build() override;
  void init() override;
  void leave() override;
  void touchDown(Point p) override;
  void touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) override;
  void touchUp(int totalDx, int totalDy) override;

 private:
  void add(Point raw);
  void drawTarget(int x, int y);
  void finish();
  int64_t sumX_ = 0, sumY_ = 0;
  unsigned count_ = 0;
  vector<Point> points_;
  int32_t coef_[6] = {};
};

}  // namespace lcd
