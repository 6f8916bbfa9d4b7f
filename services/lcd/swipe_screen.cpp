/*
 * Sorts a touch into a press on a button or a drag locked to one axis. touchDown resets the state,
 * touchMove picks the direction and passes the running total to swipeX or swipeY, and touchUp
 * restores the refresh period. pressed_ and moved_ keep their values until the next touchDown.
 */
#include "services/lcd/swipe_screen.h"

#include <stdlib.h>

#include "core/iostream.h"

namespace lcd {

Button* SwipeScreen::buttonAt(Point p) const {
  for (Button* b : buttons_)
    if (p.x >= b->x && p.x <= b->x + b->width && p.y >= b->y && p.y <= b->y + b->height) return b;
  return nullptr;
}

void SwipeScreen::touchDown(Point p) {
  direction_ = None;
  moved_ = false;
  samples_ = 0;
  pressed_ = buttonAt(p);
  panel_->setRefresh(12);
  resetX();
  resetY();
}

void SwipeScreen::touchMove(Point p, int, int, int& totalDx, int& totalDy) {
  if (pressed_) {
    // Moves within the pressed button are ignored; once the finger leaves it, the press is given
    // up for good and the drag begins.
    if (buttonAt(p) == pressed_) return;
    pressed_ = nullptr;
  }
  ++samples_;
  int ax = abs(totalDx), ay = abs(totalDy);
  if (direction_ == Vertical && ax > 53) {
    direction_ = Horizontal;
    cout << "TS: changing slideDirection: Horizontal" << endl;
    // The totals are the caller's, passed by reference: clearing this one means that switching
    // back takes more than 43 fresh pixels.
    totalDy = 0;
    resetY();
  } else if (direction_ == Horizontal && ay > 43) {
    direction_ = Vertical;
    cout << "TS: changing slideDirection: Vertical" << endl;
    totalDx = 0;
    resetX();
  } else if (direction_ == None && (ax > 11 || ay > 13) && samples_ > 4 && ax != ay) {
    direction_ = ax > ay ? Horizontal : Vertical;
    cout << "absx: " << ax << ", absy: " << ay << (ax > ay ? " => Horizontal" : " => Vertical") << endl;
  }
  if (ax > 11 || ay > 13) moved_ = true;
  if (direction_ == Horizontal)
    swipeX(totalDx, abs(totalDx));
  else if (direction_ == Vertical)
    swipeY(totalDy, abs(totalDy));
}

void SwipeScreen::touchUp(int, int) {
  panel_->setRefresh(refresh_);
  direction_ = None;
  resetX();
  resetY();
}

}  // namespace lcd
