// The process heap counter.
//
// The resolver program replaces the allocator entry points (malloc, free,
// calloc, realloc, reallocarray, memalign, posix_memalign, aligned_alloc,
// valloc, pvalloc) with wrappers that forward to the C library's allocator
// and keep a byte count of the usable size of every live block, so the
// service can tell how much the whole process holds, libraries included (the
// cache and the block lists bound their own bytes, not this figure). Builds
// with AddressSanitizer leave the allocator alone and take the sanitizer's own
// figure of allocated bytes instead.
#pragma once

#include <stddef.h>

// Bytes currently held on the heap by the process.
size_t heapBytesInUse();
// True when the allocator wrappers are in place (false in sanitizer builds).
bool heapCounterInterposed();
// Usable bytes of a heap block asked for with n bytes (the C library's
// smallest block and 16-byte steps, less its 8-byte header): what a part of
// a structure costs when it cannot be measured directly.
inline size_t heapBlockBytes(size_t n) {
  size_t b = (n + 8 + 15) & ~size_t(15);
  return (b < 32 ? 32 : b) - 8;
}
