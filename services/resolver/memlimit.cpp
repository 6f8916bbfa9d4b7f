// The process heap counter: allocator wrappers over the C library's own
// entry points (__libc_malloc and friends, which need no symbol lookup and so
// cannot recurse at first use), counting the usable size of every live
// block. Every allocation path of the C library is covered, so a block is
// always counted on the way in and on the way out.
#include "services/resolver/memlimit.h"

#include <errno.h>
#include <malloc.h>
#include <stdint.h>

#if defined(__SANITIZE_ADDRESS__)
#define RESOLVER_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RESOLVER_HEAP_FROM_SANITIZER 1
#endif
#endif

#ifdef RESOLVER_HEAP_FROM_SANITIZER

extern "C" size_t __sanitizer_get_current_allocated_bytes(void);

size_t heapBytesInUse() { return __sanitizer_get_current_allocated_bytes(); }
bool heapCounterInterposed() { return false; }

#else

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

namespace {

// Signed, so that a block the counter never saw (allocated by the dynamic
// loader before the wrappers were bound) cannot wrap it around.
long long gHeapBytes = 0;

inline void added(void* p) {
  if (p) __atomic_add_fetch(&gHeapBytes, (long long)malloc_usable_size(p), __ATOMIC_RELAXED);
}
inline void removed(void* p) {
  if (p) __atomic_sub_fetch(&gHeapBytes, (long long)malloc_usable_size(p), __ATOMIC_RELAXED);
}

}  // namespace

size_t heapBytesInUse() {
  long long v = __atomic_load_n(&gHeapBytes, __ATOMIC_RELAXED);
  return v > 0 ? size_t(v) : 0;
}
bool heapCounterInterposed() { return true; }

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  added(p);
  return p;
}

__attribute__((visibility("default"))) void free(void* p) {
  removed(p);
  __libc_free(p);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  added(p);
  return p;
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
  size_t old = p ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q || (p && n == 0)) {
    // Moved, resized or (size 0) freed: the old block is gone either way.
    __atomic_sub_fetch(&gHeapBytes, (long long)old, __ATOMIC_RELAXED);
    added(q);
  }
  return q;
}

__attribute__((visibility("default"))) void* reallocarray(void* p, size_t n, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, bytes);
}

__attribute__((visibility("default"))) void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  added(p);
  return p;
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  added(p);
  return p;
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1))) return EINVAL;
  int saved = errno;
  void* p = __libc_memalign(align, n);
  errno = saved;
  if (!p) return ENOMEM;
  added(p);
  *out = p;
  return 0;
}

__attribute__((visibility("default"))) void* valloc(size_t n) {
  void* p = __libc_valloc(n);
  added(p);
  return p;
}

__attribute__((visibility("default"))) void* pvalloc(size_t n) {
  void* p = __libc_pvalloc(n);
  added(p);
  return p;
}

}  // extern "C"

#endif
