// Device mode and package facts that services consult before gated work.
//
// zl::omxMode(): the device-mode record, read from rootPath("/ram/omxmode")
// (raw bytes, written at boot). Byte 0 is 1, byte 1 the flagged (tainted)
// state, bytes 2-18 the mode switches 12-28 (byte k = switch k+10). Without
// the file, or for bytes it does not hold, every switch is on (1) and the
// mode is not flagged.
//
// zl::getPackageArch(): the package architecture; the first line of
// rootPath("/zelu/etc/arch") when that file exists, else "x86".
#pragma once

#include "core/string.h"

namespace zl {

struct OMXModeValue {
  enum { SIZE = 20 };
  unsigned char bytes[SIZE];
  unsigned char operator[](unsigned i) const { return i < SIZE ? bytes[i] : 0; }
};

OMXModeValue omxMode();
string getPackageArch();

}  // namespace zl
