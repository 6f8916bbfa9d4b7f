// The start counter "/rw/startcount": the number of starts as 8 bytes,
// little-endian.
#pragma once

#include <stdint.h>

namespace sg {

// Reads the counter (a missing or short file counts from what it holds,
// missing high bytes zero), adds one and writes it back whole: a temporary
// file, fsync, rename over the counter, fsync of the directory, mode 0644,
// so a crash at any point leaves the old or the new count. Returns the new
// count, also when it could not be written.
uint64_t bumpStartCount();

}  // namespace sg
