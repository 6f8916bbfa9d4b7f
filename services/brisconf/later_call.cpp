/*
 * Keeps one pending timer, whose id of 0 means no call is requested.
 */
#include "services/brisconf/later_call.h"

#include "platform/qmsg/runner.h"

namespace brisconf {

LaterCall::~LaterCall() { cancel(); }

void LaterCall::request() {
  if (timer_) return;
  timer_ = zl::getRunner()->addTimer(ticks_, [this] {
    // Cleared first, so that fn_ may request the next call.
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
  if (zl::ThinRunner* r = zl::getRunner()) r->removeTimer(timer_);
  timer_ = 0;
}

}  // namespace brisconf
