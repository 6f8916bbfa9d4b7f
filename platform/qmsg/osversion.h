// The platform's version as numbers, for peers that compare releases.
#pragma once

#include <stdint.h>

// Returns the release as (major << 24) | (minor << 16) | (patch << 8) from
// the kernel's release text; *build (when not null) gets the build number
// (the number after '#' in the version text, 0 without one).
uint32_t getOSVersionNumber(uint32_t* build);
