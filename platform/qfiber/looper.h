// fb::MultifiberLooper: the bus loop (zl::Looper) with fibers.
//
// A request handler that may wait hands its work to runInFiber: the work
// starts at once in a fiber of its own and runs until it ends or waits; the
// loop then goes on with other requests, timers and sockets, and resumes
// the fiber when what it waits for has happened. A fiber answers its request
// itself (zl::Handler::replyMessage on a copy of the request).
//
// Fibers woken by fb::Sync, by a time-out or by yield() are resumed from a
// zero-delay timer of the loop, in the order they became ready.
//
// On the exit path (cmdShutdown of the looper) every waiting fiber is woken
// with its wait failing, and the loop runs the fibers until all have ended,
// so nothing is left half-done on a stack that is about to be unmapped.
#pragma once

#include "core/function.h"
#include "core/vector.h"
#include "platform/qfiber/fiber.h"
#include "platform/qmsg/looper.h"

namespace fb {

class MultifiberLooper : public zl::Looper {
 public:
  MultifiberLooper();
  ~MultifiberLooper() override;

  // Starts `work` in a new fiber and runs it until it waits or ends. Called
  // from inside a fiber, the work runs inline in the calling fiber (it may
  // wait there). False when no stack could be mapped (the work then runs
  // inline, without the ability to wait).
  bool runInFiber(function<void()> work, size_t stackBytes = Fiber::DEFAULT_STACK);

  // Puts a waiting fiber back on the ready queue.
  void wake(Fiber* f);
  // From a fiber: lets the other ready fibers and the loop run once, then
  // continues. From the main context: nothing.
  void yield();
  // True once the exit path has begun: waits fail at once.
  bool stopping() const { return stopping_; }
  // Number of fibers that have not ended.
  unsigned liveFibers() const { return unsigned(fibers_.size()); }

  void cmdShutdown() override;

 private:
  void armReady();
  void runReady();
  void reap();

  vector<Fiber*> fibers_;  // every fiber not yet ended
  vector<Fiber*> ready_;
  unsigned readyTimer_ = 0;
  bool stopping_ = false;
};

// The process's fiber loop (null when the looper is a plain zl::Looper).
MultifiberLooper* looper();

}  // namespace fb
