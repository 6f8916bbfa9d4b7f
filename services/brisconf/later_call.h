// LaterCall: a call made once, one tick after the first of any number of
// requests for it, so a burst of mirror notices costs one walk of a big
// table instead of one per notice. now() makes a requested call at once,
// for whoever needs its result sooner.
#pragma once

#include "core/function.h"

namespace brisconf {

class LaterCall {
 public:
  explicit LaterCall(function<void()> fn) : fn_(static_cast<function<void()>&&>(fn)) {}
  ~LaterCall();
  LaterCall(const LaterCall&) = delete;
  LaterCall& operator=(const LaterCall&) = delete;

  // Arms the timer unless the call is already requested.
  void request();
  // Makes the call now when it was requested.
  void now();
  // Forgets a requested call.
  void cancel();
  bool requested() const { return timer_ != 0; }

 private:
  function<void()> fn_;
  unsigned timer_ = 0;
};

}  // namespace brisconf
