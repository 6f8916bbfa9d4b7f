// Library-internal: inverses modulo the group orders of the NIST curves
// (P-192 .. P-521), known in advance, with a fixed-size extended GCD whose
// running time depends only on the modulus, never on a: ECDSA inverts its
// secret nonce this way, and the general inverse of OpenSSL is several times
// slower.
#pragma once

#include <openssl/types.h>

namespace qcrypt {
namespace orderinv {

enum Result {
  NOT_AN_ORDER,  // m is none of the curve orders: nothing was computed
  INVERTED,      // out = a^-1 mod m
  NO_INVERSE,    // a is a multiple of m
};

// a^-1 mod m when m is one of the curve orders; a may be any non-negative
// number (values of m's size or smaller take the constant-time path).
Result invert(const BIGNUM* a, const BIGNUM* m, BIGNUM* out);

}  // namespace orderinv
}  // namespace qcrypt
