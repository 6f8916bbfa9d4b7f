// LaterCall: a call made once, `ticks` hundredths of a second (one by
// default) after the first of any number of requests for it, so a burst of
// notices costs one walk of a big table instead of one per notice. A
// delay of 0 makes the call on a later pass of the loop. now() makes a
// requested call at once, for whoever needs its result sooner.
#pragma once

#include "core/function.h"

namespace zl {

class LaterCall {
 public:
  explicit LaterCall(function<void()> fn, unsigned ticks = 1)
      : fn_(static_cast<function<void()>&&>(fn)), ticks_(ticks) {}
  ~LaterCall();
  LaterCall(const LaterCall&) = delete;
  LaterCall& operator=(const LaterCall&) = delete;

  // Arms the timer unless the call is already requested.
  void request() { request(ticks_); }
  // The same with a delay of this request's own (for a timer it arms).
  void request(unsigned ticks);
  // Makes the call now when it was requested.
  void now();
  // Forgets a requested call.
  void cancel();
  bool requested() const { return timer_ != 0; }

 private:
  function<void()> fn_;
  unsigned ticks_;
  unsigned timer_ = 0;
};

}  // namespace zl
