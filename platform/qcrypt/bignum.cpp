/*
 * Does non-negative integer and modular arithmetic on OpenSSL numbers. Each BigNum owns one
 * non-null BIGNUM from newBn, which its destructor wipes and frees. The arithmetic operators build
 * their result in a new BigNum that starts at 0, and that start value is the answer when the
 * calculation is skipped, as for a zero modulus. Multiplication and the modular operations share
 * the scratch context from ctx(), which is created on first use.
 */
#include "platform/qcrypt/bignum.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "core/hooks.h"
#include "platform/qcrypt/init.h"
#include "platform/qcrypt/order_inv.h"
#include "platform/qcrypt/rng.h"

namespace qcrypt {

namespace {

// Tries OpenSSL's secure allocation first and aborts rather than return null, so callers use the
// result unchecked.
BIGNUM* newBn() {
  BIGNUM* b = BN_secure_new();
  if (!b) b = BN_new();
  if (!b) abortWithCause("qcrypt: out of memory");
  return b;
}

// One context for the process (the programs are single-threaded).
BN_CTX* gCtx = nullptr;

void freeCtx() {
  BN_CTX_free(gCtx);
  // Reset so that a later ctx() call makes a new context instead of using the freed one.
  gCtx = nullptr;
}

BN_CTX* ctx() {
  if (!gCtx) {
    atCleanup(freeCtx);
    gCtx = BN_CTX_secure_new();
    if (!gCtx) abortWithCause("qcrypt: out of memory");
  }
  return gCtx;
}

}  // namespace

BigNum::BigNum() : mBn(newBn()) {}

BigNum::BigNum(uint64_t v) : mBn(newBn()) {
  unsigned char b[8];
  // Most significant byte first, as BN_bin2bn expects: 0x0102 puts 1 in b[6], 2 in b[7] and 0 in
  // the rest.
  for (int i = 0; i < 8; ++i) b[i] = (unsigned char)(v >> (56 - 8 * i));
  BN_bin2bn(b, 8, mBn);
}

BigNum::BigNum(const BigNum& other) : mBn(newBn()) { BN_copy(mBn, other.mBn); }

// The source gets a fresh zero, so it stays usable and its destructor has a number of its own to
// free.
BigNum::BigNum(BigNum&& other) : mBn(other.mBn) { other.mBn = newBn(); }

BigNum& BigNum::operator=(const BigNum& other) {
  if (this != &other) BN_copy(mBn, other.mBn);
  return *this;
}

// Swaps the two numbers, which needs no allocation and makes self-assignment harmless. The old
// value lives on in other until that is overwritten or destroyed.
BigNum& BigNum::operator=(BigNum&& other) {
  BIGNUM* t = mBn;
  mBn = other.mBn;
  other.mBn = t;
  return *this;
}

BigNum::~BigNum() { BN_clear_free(mBn); }

BigNum BigNum::fromBytes(const unsigned char* p, size_t n) {
  BigNum r;
  if (n) BN_bin2bn(p, int(n), r.mBn);
  return r;
}

BigNum BigNum::fromHandle(const BIGNUM* bn) {
  BigNum r;
  if (bn) BN_copy(r.mBn, bn);
  return r;
}

vector<unsigned char> BigNum::toBytes() const {
  vector<unsigned char> out;
  out.resize(size_t(BN_num_bytes(mBn)));
  if (!out.empty()) BN_bn2bin(mBn, out.data());
  return out;
}

vector<unsigned char> BigNum::toBytes(size_t len) const {
  vector<unsigned char> out;
  // The value 0x0100 needs two bytes: len 1 returns an empty vector, len 4 returns 00 00 01 00.
  if (byteLength() > len) return out;
  out.resize(len);
  if (len && BN_bn2binpad(mBn, out.data(), int(len)) < 0) out.clear();
  return out;
}

size_t BigNum::bitLength() const { return size_t(BN_num_bits(mBn)); }
bool BigNum::isZero() const { return BN_is_zero(mBn); }
bool BigNum::isOdd() const { return BN_is_odd(mBn); }
bool BigNum::isBitSet(size_t bit) const { return BN_is_bit_set(mBn, int(bit)); }
int BigNum::compare(const BigNum& other) const { return BN_cmp(mBn, other.mBn); }

BigNum BigNum::operator+(const BigNum& o) const {
  BigNum r;
  BN_add(r.mBn, mBn, o.mBn);
  return r;
}

BigNum BigNum::operator-(const BigNum& o) const {
  BigNum r;
  // For 5 - 7 the subtraction is skipped and r stays 0; BN_sub would produce -2 and break the
  // non-negative rule.
  if (compare(o) > 0) BN_sub(r.mBn, mBn, o.mBn);
  return r;
}

BigNum BigNum::operator*(const BigNum& o) const {
  BigNum r;
  BN_mul(r.mBn, mBn, o.mBn, ctx());
  return r;
}

BigNum BigNum::operator%(const BigNum& m) const {
  BigNum r;
  if (!m.isZero()) BN_nnmod(r.mBn, mBn, m.mBn, ctx());
  return r;
}

BigNum BigNum::operator>>(size_t bits) const {
  BigNum r;
  BN_rshift(r.mBn, mBn, int(bits));
  return r;
}

BigNum BigNum::operator<<(size_t bits) const {
  BigNum r;
  BN_lshift(r.mBn, mBn, int(bits));
  return r;
}

BigNum BigNum::mulMod(const BigNum& a, const BigNum& b, const BigNum& m) {
  BigNum r;
  if (!m.isZero()) BN_mod_mul(r.mBn, a.mBn, b.mBn, m.mBn, ctx());
  return r;
}

BigNum BigNum::addMod(const BigNum& a, const BigNum& b, const BigNum& m) {
  BigNum r;
  if (!m.isZero()) BN_mod_add(r.mBn, a.mBn, b.mBn, m.mBn, ctx());
  return r;
}

string BigNum::str() const {
  char* h = BN_bn2hex(mBn);
  string s(h ? h : "");
  OPENSSL_free(h);
  return s;
}

BigNum expByMod(const BigNum& b, const BigNum& e, const BigNum& m) {
  BigNum r;
  if (m.isZero()) return r;
  if (m.isOdd()) {
    // The Montgomery ladder needs the base reduced below the modulus.
    BigNum base = b % m;
    BN_mod_exp_mont_consttime(r.handle(), base.handle(), e.handle(), m.handle(), ctx(), nullptr);
  } else {
    // Montgomery arithmetic works only for odd moduli, so an even one takes the general routine.
    BN_mod_exp(r.handle(), b.handle(), e.handle(), m.handle(), ctx());
  }
  return r;
}

bool invByMod(const BigNum& a, const BigNum& m, BigNum& out) {
  if (m.isZero()) return false;
  // The curve orders (ECDSA nonces and signatures) have a faster path.
  switch (orderinv::invert(a.handle(), m.handle(), out.handle())) {
    case orderinv::INVERTED: return true;
    case orderinv::NO_INVERSE: BN_zero(out.handle()); return false;
    case orderinv::NOT_AN_ORDER: break;
  }
  BigNum x = a;
  // The flag selects OpenSSL's constant-time inversion. It is set on a copy because a belongs to
  // the caller.
  BN_set_flags(x.handle(), BN_FLG_CONSTTIME);
  BIGNUM* r = BN_mod_inverse(out.handle(), x.handle(), m.handle(), ctx());
  if (!r) {
    // No inverse is an expected answer here, not a library failure.
    ERR_clear_error();
    BN_zero(out.handle());
    return false;
  }
  return true;
}

// A zero modulus leaves r at its initial 0, and the other no-inverse paths set it to 0, so 0 is
// unambiguous here.
BigNum invByMod(const BigNum& a, const BigNum& m) {
  BigNum r;
  invByMod(a, m, r);
  return r;
}

bool randomBigNum(const BigNum& bound, Rng& rng, BigNum& out) {
  size_t bits = bound.bitLength();
  if (bits < 2) return false;
  size_t len = (bits + 7) / 8;
  // Masks the unused high bits of the first byte so that candidates have no more bits than bound.
  // For bound 300, bits is 9 and len 2, the mask is 0xff >> 7 = 1, and candidates run from 0 to
  // 511; 0 and those from 300 up are drawn again.
  unsigned char topMask = (unsigned char)(0xff >> (8 * len - bits));
  vector<unsigned char> buf;
  buf.resize(len);
  // Rejection sampling: each try succeeds with probability above 1/2, so
  // 128 failures in a row mean a broken source.
  for (int tries = 0; tries < 128; ++tries) {
    if (!rng.fill(buf.data(), len)) break;
    buf[0] &= topMask;
    BigNum v = BigNum::fromBytes(buf);
    if (!v.isZero() && v < bound) {
      out = v;
      OPENSSL_cleanse(buf.data(), len);
      return true;
    }
  }
  // The buffer may still hold random bytes from a rejected or partial draw, so it is wiped on
  // failure too; out is left untouched.
  OPENSSL_cleanse(buf.data(), len);
  return false;
}

}  // namespace qcrypt
