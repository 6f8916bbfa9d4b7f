/*
 * Switches between the main context and fibers, each on its own mapped stack. resume saves the
 * main context and enters the fiber; suspend, or the end of the body, swaps back to just after
 * that point. The running pointer and the saved main context are shared by all fibers, so one
 * fiber cannot resume another. Each swap is bracketed by startSwitch and finishSwitch, which do
 * nothing without AddressSanitizer.
 */
#include "platform/qfiber/fiber.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define FB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FB_ASAN 1
#endif
#endif

#ifdef FB_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace fb {

namespace {

ucontext_t mainCtx;
Fiber* running = nullptr;
// The main stack as the sanitizer reported it when a fiber was entered.
const void* mainBottom = nullptr;
size_t mainSize = 0;

size_t pageSize() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? size_t(p) : 4096;
}

void startSwitch(void** fake, const void* bottom, size_t size) {
#ifdef FB_ASAN
  __sanitizer_start_switch_fiber(fake, bottom, size);
#else
  (void)fake;
  (void)bottom;
  (void)size;
#endif
}

void finishSwitch(void* fake, const void** bottomOld, size_t* sizeOld) {
#ifdef FB_ASAN
  __sanitizer_finish_switch_fiber(fake, bottomOld, sizeOld);
#else
  (void)fake;
  (void)bottomOld;
  (void)sizeOld;
#endif
}

}  // namespace

Fiber::Fiber(function<void()> body, size_t stackBytes) : body_(static_cast<function<void()>&&>(body)) {
  size_t page = pageSize();
  if (stackBytes < MIN_STACK) stackBytes = MIN_STACK;
  // Rounds up to whole pages: with 4096-byte pages, 70000 becomes 18 pages, or 73728 bytes, and
  // the guard page is added on top.
  stackBytes = (stackBytes + page - 1) / page * page;
  size_t len = stackBytes + page;
  void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) {
    fprintf(stderr, "fiber: cannot map a stack of %zu bytes\n", stackBytes);
    return;
  }
  // The lowest page stays inaccessible: stacks grow down into it.
  if (mprotect(m, page, PROT_NONE) != 0) {
    munmap(m, len);
    fprintf(stderr, "fiber: cannot protect the guard page\n");
    return;
  }
  map_ = m;
  mapLen_ = len;
  stack_ = static_cast<char*>(m) + page;
  stackLen_ = stackBytes;
}

Fiber::~Fiber() {
  // Unmapping a suspended fiber's stack runs no destructors for the locals still on it.
  if (map_) munmap(map_, mapLen_);
}

Fiber* Fiber::current() { return running; }

void Fiber::entry(unsigned lo, unsigned hi) {
  // Joins the two halves that resume passed: hi 0x7f12 and lo 0x3456789a give 0x7f123456789a.
  Fiber* self = reinterpret_cast<Fiber*>((uintptr_t(hi) << 32) | uintptr_t(lo));
  finishSwitch(nullptr, &mainBottom, &mainSize);
  self->body_();
  self->done_ = true;
  self->switchOut(true);
  abort();  // a finished fiber is never resumed
}

bool Fiber::resume() {
  if (!stack_ || done_ || running) return false;
  if (!started_) {
    if (getcontext(&ctx_) != 0) return false;
    ctx_.uc_stack.ss_sp = stack_;
    ctx_.uc_stack.ss_size = stackLen_;
    // With no successor context, returning from entry would end the thread, so entry leaves
    // through switchOut instead.
    ctx_.uc_link = nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(this);
    // makecontext passes int arguments only, so the 64-bit pointer travels as two 32-bit halves.
    makecontext(&ctx_, reinterpret_cast<void (*)()>(&Fiber::entry), 2, unsigned(p & 0xffffffffu),
                unsigned(p >> 32));
    started_ = true;
  }
  // Set before the swap, because the body may call current or suspend at once.
  running = this;
  void* fake = nullptr;
  startSwitch(&fake, stack_, stackLen_);
  swapcontext(&mainCtx, &ctx_);
  finishSwitch(fake, nullptr, nullptr);
  running = nullptr;
  return true;
}

void Fiber::switchOut(bool finishing) {
  // A finishing fiber hands its fake stack back (null save slot).
  startSwitch(finishing ? nullptr : &fakeStack_, mainBottom, mainSize);
  swapcontext(&ctx_, &mainCtx);
  // Reached only when the fiber is resumed; it records the main stack's bounds again for the next
  // switch back.
  finishSwitch(fakeStack_, &mainBottom, &mainSize);
}

void Fiber::suspend() {
  Fiber* self = running;
  if (!self) return;
  self->switchOut(false);
}

}  // namespace fb
