#include "platform/qcrypt/rng.h"

#include <limits.h>
#include <openssl/rand.h>

#include "platform/qcrypt/init.h"

namespace qcrypt {

Rng::~Rng() {}

bool Rng::fill(void* out, size_t n) {
  init();
  unsigned char* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : int(n);
    if (RAND_bytes(p, chunk) != 1) return false;
    p += chunk;
    n -= size_t(chunk);
  }
  return true;
}

bool Rng::fill(vector<unsigned char>& out, size_t n) {
  out.resize(n);
  return fill(out.data(), n);
}

Rng& getDefaultRng() {
  static Rng rng;
  init();
  return rng;
}

}  // namespace qcrypt
