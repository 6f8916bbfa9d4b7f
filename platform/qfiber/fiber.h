// fb::Fiber: a cooperative thread of control with its own stack, switched
// with ucontext on the one thread of the process.
//
// A fiber runs until it waits (fb::Sync, fb::waitFor), yields or returns;
// only then does its caller go on. Fibers never run at the same time, so
// state shared between them needs no locks, only care around the places
// where a fiber waits.
//
// Stacks are mapped with a guard page below them (an overflow faults at
// once instead of overwriting the heap) and are never smaller than
// MIN_STACK: formatted stream output alone takes several KiB. Under
// AddressSanitizer every switch is announced, so the sanitizer follows the
// stack in use.
#pragma once

#include <stddef.h>
#include <ucontext.h>

#include "core/function.h"

namespace fb {

class Fiber {
 public:
  enum : size_t { MIN_STACK = 64 * 1024, DEFAULT_STACK = 128 * 1024 };

  // A fiber that will run `body` on a stack of at least `stackBytes`
  // (raised to MIN_STACK, rounded up to whole pages). ok() tells whether
  // the stack could be mapped.
  explicit Fiber(function<void()> body, size_t stackBytes = DEFAULT_STACK);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  bool ok() const { return stack_ != nullptr; }
  bool started() const { return started_; }
  bool done() const { return done_; }
  size_t stackSize() const { return stackLen_; }
  // The lowest usable address of the stack (the guard page lies below it).
  const void* stackBottom() const { return stack_; }

  // Runs the fiber from the main context until it waits, yields or ends.
  // Must be called from the main context (no fiber running). False when the
  // fiber cannot run (no stack, already done, or called from a fiber).
  bool resume();
  // From inside the running fiber: back to the main context. The fiber
  // continues where it left when resumed again.
  static void suspend();

  // The fiber running now, null in the main context.
  static Fiber* current();

 private:
  static void entry(unsigned lo, unsigned hi);
  void switchOut(bool finishing);

  function<void()> body_;
  ucontext_t ctx_;
  void* map_ = nullptr;
  size_t mapLen_ = 0;
  void* stack_ = nullptr;
  size_t stackLen_ = 0;
  void* fakeStack_ = nullptr;  // AddressSanitizer's fake-stack handle
  bool started_ = false;
  bool done_ = false;
};

}  // namespace fb
