// The device seed and what is derived from it.
//
// The seed is a u32 handed out once by the platform's device service ([65]
// CMD_GET, key 5) and kept in /var/cm/seed (mode 0600) as 4 bytes in host
// order, passed through a fixed scrambling bijection. From the seed come
// the trust-store epoch's start value and the per-device value, a printable
// text that only ever lives in memory and enters the key derivation of the
// stored private keys.
#pragma once

#include <stdint.h>

#include "core/string.h"

namespace zl {
class Handler;
}

namespace vossa {

struct Device {
  uint32_t seed = 0;
  string perDevice;  // empty until start-up
};

// The process's device values.
Device& device();

uint32_t scrambleSeed(uint32_t seed);
uint32_t unscrambleSeed(uint32_t stored);

// The seed from /var/cm/seed; false when the file is missing or not 4 bytes.
bool readSeedFile(uint32_t& seed);
// Writes /var/cm/seed (mode 0600) through a temporary file.
bool writeSeedFile(uint32_t seed);
// The seed from the file, else from [65] (through `via`, 6000 ms), which is
// then written to the file. A failed request gives 0.
uint32_t obtainSeed(zl::Handler& via);

// A printable text of 26 characters made from the seed.
string perDeviceValue(uint32_t seed);
// The trust-store epoch's value at the first start.
uint64_t epochStart(uint32_t seed);

}  // namespace vossa
