// Arbitrary-precision non-negative integers over OpenSSL's BIGNUM. Values are
// cleared when freed, since many of them are secrets (exponents, scalars).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#include "core/string.h"
#include "core/vector.h"

namespace qcrypt {

class Rng;

class BigNum {
 public:
  BigNum();
  explicit BigNum(uint64_t v);
  BigNum(const BigNum& other);
  BigNum(BigNum&& other);
  BigNum& operator=(const BigNum& other);
  BigNum& operator=(BigNum&& other);
  ~BigNum();

  // From big-endian bytes (leading zeros allowed).
  static BigNum fromBytes(const unsigned char* p, size_t n);
  static BigNum fromBytes(const vector<unsigned char>& v) { return fromBytes(v.data(), v.size()); }
  // Takes a copy of an OpenSSL number.
  static BigNum fromHandle(const BIGNUM* bn);

  // Big-endian bytes without leading zeros (empty for 0).
  vector<unsigned char> toBytes() const;
  // Exactly len big-endian bytes, leading zeros kept; empty when the value
  // does not fit.
  vector<unsigned char> toBytes(size_t len) const;

  size_t bitLength() const;
  size_t byteLength() const { return (bitLength() + 7) / 8; }
  bool isZero() const;
  bool isOdd() const;
  bool isBitSet(size_t bit) const;
  // <0, 0, >0
  int compare(const BigNum& other) const;
  bool operator==(const BigNum& o) const { return compare(o) == 0; }
  bool operator!=(const BigNum& o) const { return compare(o) != 0; }
  bool operator<(const BigNum& o) const { return compare(o) < 0; }
  bool operator<=(const BigNum& o) const { return compare(o) <= 0; }
  bool operator>(const BigNum& o) const { return compare(o) > 0; }
  bool operator>=(const BigNum& o) const { return compare(o) >= 0; }

  BigNum operator+(const BigNum& o) const;
  // Saturates at 0: the numbers are non-negative.
  BigNum operator-(const BigNum& o) const;
  BigNum operator*(const BigNum& o) const;
  // Remainder in [0, m); 0 for m = 0.
  BigNum operator%(const BigNum& m) const;
  BigNum operator>>(size_t bits) const;
  BigNum operator<<(size_t bits) const;
  // (a * b) mod m and (a + b) mod m.
  static BigNum mulMod(const BigNum& a, const BigNum& b, const BigNum& m);
  static BigNum addMod(const BigNum& a, const BigNum& b, const BigNum& m);

  // Upper-case hexadecimal ("0" for zero), the text form for debug output.
  string str() const;

  // The OpenSSL number, owned by this object.
  BIGNUM* handle() const { return mBn; }

 private:
  BIGNUM* mBn;
};

// b^e mod m. For an odd modulus this runs the constant-time Montgomery ladder,
// because the exponent is often a secret (DH x, RSA d). 0 for m = 0.
BigNum expByMod(const BigNum& b, const BigNum& e, const BigNum& m);

// a^-1 mod m (computed in constant time); false when there is no inverse.
// Modulo the group order of one of the curves a fixed-size constant-time
// extended GCD does it, several times faster than the general algorithm.
bool invByMod(const BigNum& a, const BigNum& m, BigNum& out);
// The same, with 0 for no inverse.
BigNum invByMod(const BigNum& a, const BigNum& m);

// A uniform value in [1, bound) drawn from rng; false when the bound is
// below 2 or the rng fails.
bool randomBigNum(const BigNum& bound, Rng& rng, BigNum& out);

}  // namespace qcrypt
