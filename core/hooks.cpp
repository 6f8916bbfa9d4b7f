// Allocation hooks, the abort path, and the C++ runtime entries the compiler
// calls (allocation, static guards, the pure-virtual slot), so that the
// library links against the C library alone.

#include "core/hooks.h"

#include <malloc.h>
#include <stdlib.h>

#include <new>

namespace {

void* defaultMalloc(const void*, size_t bytes) { return malloc(bytes); }
void defaultFree(const void*, void* block) { free(block); }
void* defaultRealloc(const void*, void* block, size_t bytes, size_t) { return realloc(block, bytes); }
size_t defaultSizeOf(const void*, const void* block) { return sizeOfAllocatedMem(block); }
void defaultAssertRelated(const void*, const void*) {}

}  // namespace

void* (*mallocRelated)(const void* owner, size_t bytes) = defaultMalloc;
void (*freeRelated)(const void* owner, void* block) = defaultFree;
void* (*reallocRelated)(const void* owner, void* block, size_t bytes, size_t oldUsable) = defaultRealloc;
size_t (*sizeOfMemRelated)(const void* owner, const void* block) = defaultSizeOf;
void (*assertRelated)(const void* dst, const void* src) = defaultAssertRelated;

const char* eAbortCause = nullptr;

void abortWithCause(const char* reason) {
  eAbortCause = reason;
  abort();
}

size_t sizeOfAllocatedMem(const void* block) {
  return block ? malloc_usable_size(const_cast<void*>(block)) : 0;
}

void* endOfAllocatedMem(void* block) {
  return block ? static_cast<char*>(block) + malloc_usable_size(block) : nullptr;
}

// Plain allocation is malloc and free; a null result goes back to the caller.
void* operator new(size_t n) { return malloc(n); }
void* operator new[](size_t n) { return malloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n); }
void* operator new(size_t n, std::align_val_t a) { return memalign(size_t(a), n); }
void* operator new[](size_t n, std::align_val_t a) { return memalign(size_t(a), n); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return memalign(size_t(a), n); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return memalign(size_t(a), n); }

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }

// Function-local statics: the first byte of the guard says "constructed".
// Every process of the system is single-threaded, so there is no lock.
extern "C" int __cxa_guard_acquire(long long* guard) { return *reinterpret_cast<char*>(guard) == 0; }
extern "C" void __cxa_guard_release(long long* guard) { *reinterpret_cast<char*>(guard) = 1; }
extern "C" void __cxa_guard_abort(long long*) {}

extern "C" void __cxa_pure_virtual() { abortWithCause("pure virtual function called"); }
