// HalfSipHash-2-4: a keyed hash over 32-bit words with a 64-bit key, giving a
// 4- or 8-byte result. Programs use it for keyed 64-bit hashes of short data
// (hash-flooding resistant table keys, named pseudo-random streams).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Hashes len bytes of data under the 8 key bytes and writes outlen (4 or 8)
// bytes to out. Returns 0, or -1 (nothing written) for another outlen.
int halfsiphash(const void* data, size_t len, const void* key, uint8_t* out, size_t outlen);
