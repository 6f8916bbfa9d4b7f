// Allocation hooks and the abort path of the core library.
//
// The heap blocks of strings and vectors are requested, resized, measured and
// given back through five replaceable global hooks; each receives the owning
// object first, so a program can account for or redirect the memory behind its
// containers. Unrecoverable conditions store a reason in eAbortCause and abort.
#pragma once

#include <stddef.h>

extern "C++" {

extern void* (*mallocRelated)(const void* owner, size_t bytes);
extern void (*freeRelated)(const void* owner, void* block);
extern void* (*reallocRelated)(const void* owner, void* block, size_t bytes, size_t oldUsable);
extern size_t (*sizeOfMemRelated)(const void* owner, const void* block);
extern void (*assertRelated)(const void* dst, const void* src);

// Null until an unrecoverable condition stores its reason just before abort().
extern const char* eAbortCause;

// Stores the reason in eAbortCause and aborts the process.
[[noreturn]] void abortWithCause(const char* reason);

// Usable size of a block from the system allocator; 0 for null.
size_t sizeOfAllocatedMem(const void* block);
// The address just past the usable part of a block; null for null.
void* endOfAllocatedMem(void* block);

}  // extern "C++"
