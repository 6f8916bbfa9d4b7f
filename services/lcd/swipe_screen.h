// SwipeScreen: a page moved by drags locked to one direction (horizontal or
// vertical), with taps on its buttons.
#pragma once

#include "services/lcd/screen_object.h"

namespace lcd {

class SwipeScreen : public ScreenObject {
 public:
  enum Direction { None = 0, Horizontal = 1, Vertical = 2 };

  SwipeScreen(uint32_t id, unsigned refresh) : ScreenObject(id, refresh) {}

  void touchDown(Point p) override;
  void touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) override;
  void touchUp(int totalDx, int totalDy) override;

  virtual void swipeX(int total, int absTotal) = 0;
  virtual void swipeY(int total, int absTotal) = 0;
  virtual void moveY(int offset, int base) = 0;

  int direction() const { return direction_; }
  bool moved() const { return moved_; }

 protected:
  // The button whose rectangle holds p (edges included), or null.
  Button* buttonAt(Point p) const;

  Button* pressed_ = nullptr;
  int direction_ = None;
  bool moved_ = false;
  unsigned samples_ = 0;
};

}  // namespace lcd
