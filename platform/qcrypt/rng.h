// The random source. One process-wide object (getDefaultRng) draws from
// OpenSSL's DRBG; tests may derive their own sources.
#pragma once

#include <stddef.h>

#include "core/vector.h"

namespace qcrypt {

class Rng {
 public:
  virtual ~Rng();
  // Fills n bytes; false when the source failed (the bytes are then unusable).
  virtual bool fill(void* out, size_t n);
  bool fill(vector<unsigned char>& out, size_t n);
};

Rng& getDefaultRng();

}  // namespace qcrypt
