/*
 * Keeps at most one runner timer, whose id doubles as the requested mark.
 */
#include "platform/qmsg/later_call.h"

#include "platform/qmsg/runner.h"

namespace zl {

LaterCall::~LaterCall() { cancel(); }

void LaterCall::request(unsigned ticks) {
  if (timer_) return;
  timer_ = getRunner()->addTimer(ticks, [this] {
    // Cleared first, so that fn_ can request the next call.
    timer_ = 0;
    fn_();
  });
}

void LaterCall::now() {
  if (!timer_) return;
  cancel();
  fn_();
}

void LaterCall::cancel() {
  if (!timer_) return;
  if (ThinRunner* r = getRunner()) r->removeTimer(timer_);
  timer_ = 0;
}

}  // namespace zl
