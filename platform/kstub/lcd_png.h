// A small PNG encoder for the display stand-in: 8-bit RGB, one IDAT of a
// zlib stream, filter 0 on every row.
#pragma once

#include <stdint.h>

#include "core/vector.h"

namespace kstub {

// rgb: height rows of width x 3 bytes, top row first. Empty on failure.
vector<unsigned char> encodePng(const unsigned char* rgb, unsigned width, unsigned height);

}  // namespace kstub
