#include "platform/qcrypt/order_inv.h"

#include <stdint.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "core/hooks.h"
#include "platform/qcrypt/init.h"

namespace qcrypt {
namespace orderinv {

namespace {

typedef unsigned __int128 u128;

const int kMaxLimbs = 9;  // 521 bits in 64-bit limbs

// An order as little-endian 64-bit limbs, with what Montgomery arithmetic
// over it needs. All of it is public.
struct Modulus {
  BIGNUM* bn = nullptr;
  int limbs = 0;
  uint64_t m[kMaxLimbs] = {};
  uint64_t m0inv = 0;          // -m^-1 mod 2^64
  uint64_t r2[kMaxLimbs] = {};  // R^2 mod m, R = 2^(64 limbs)
  uint64_t e[kMaxLimbs] = {};   // m - 2, the exponent
  int ebits = 0;
};

void toLimbs(const unsigned char* le, int limbs, uint64_t* out) {
  for (int i = 0; i < limbs; ++i) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | le[8 * i + b];
    out[i] = v;
  }
}

void fromLimbs(const uint64_t* in, int limbs, unsigned char* le) {
  for (int i = 0; i < limbs; ++i)
    for (int b = 0; b < 8; ++b) le[8 * i + b] = (unsigned char)(in[i] >> (8 * b));
}

// The limbs of a number below 2^(64 limbs); false when it is larger.
bool bnToLimbs(const BIGNUM* v, int limbs, uint64_t* out) {
  unsigned char buf[8 * kMaxLimbs];
  if (BN_bn2lebinpad(v, buf, 8 * limbs) < 0) return false;
  toLimbs(buf, limbs, out);
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

bool setUp(Modulus& M, const BIGNUM* order) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* t = BN_new();
  M.bn = BN_dup(order);
  M.limbs = (BN_num_bits(order) + 63) / 64;
  bool ok = ctx && t && M.bn && M.limbs > 0 && M.limbs <= kMaxLimbs && BN_is_odd(order) &&
            bnToLimbs(order, M.limbs, M.m) && BN_set_bit(t, 128 * M.limbs) && BN_mod(t, t, order, ctx) &&
            bnToLimbs(t, M.limbs, M.r2) && BN_copy(t, order) && BN_sub_word(t, 2) &&
            bnToLimbs(t, M.limbs, M.e);
  M.ebits = BN_num_bits(t);
  // Newton's iteration doubles the correct low bits of m^-1 each step.
  uint64_t inv = 1;
  for (int i = 0; i < 6; ++i) inv *= 2 - M.m[0] * inv;
  M.m0inv = 0 - inv;
  BN_free(t);
  BN_CTX_free(ctx);
  return ok;
}

// acc (three words: the low two in acc, the top in top) += x * y.
inline void mulAdd(u128& acc, uint64_t& top, uint64_t x, uint64_t y) {
  u128 p = (u128)x * y;
  acc += p;
  top += acc < p;
}

// r = a * b / R mod m, for a < R and b < m (r may be a or b). Montgomery
// multiplication with the product and the reduction interleaved column by
// column; the last subtraction is masked, so the sequence of operations is
// the same for all values.
template <int L>
inline void montMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const Modulus& M) {
  uint64_t u[L];
  uint64_t t[L + 1];
  u128 acc = 0;
  uint64_t top = 0;
#pragma GCC unroll 10
  for (int i = 0; i < L; ++i) {
#pragma GCC unroll 10
    for (int j = 0; j < i; ++j) {
      mulAdd(acc, top, a[j], b[i - j]);
      mulAdd(acc, top, u[j], M.m[i - j]);
    }
    mulAdd(acc, top, a[i], b[0]);
    u[i] = (uint64_t)acc * M.m0inv;
    mulAdd(acc, top, u[i], M.m[0]);
    acc = (acc >> 64) | ((u128)top << 64);
    top = 0;
  }
#pragma GCC unroll 10
  for (int i = L; i < 2 * L - 1; ++i) {
#pragma GCC unroll 10
    for (int j = i - L + 1; j < L; ++j) {
      mulAdd(acc, top, a[j], b[i - j]);
      mulAdd(acc, top, u[j], M.m[i - j]);
    }
    t[i - L] = (uint64_t)acc;
    acc = (acc >> 64) | ((u128)top << 64);
    top = 0;
  }
  t[L - 1] = (uint64_t)acc;
  t[L] = (uint64_t)(acc >> 64);
  // t < 2m: take t - m when t >= m, i.e. when t overflowed L limbs or the
  // subtraction did not borrow.
  uint64_t d[L];
  uint64_t borrow = 0;
#pragma GCC unroll 10
  for (int j = 0; j < L; ++j) {
    u128 x = (u128)t[j] - M.m[j] - borrow;
    d[j] = (uint64_t)x;
    borrow = (uint64_t)(x >> 64) & 1;
  }
  uint64_t mask = 0 - ((t[L] | (borrow ^ 1)) & 1);
#pragma GCC unroll 10
  for (int j = 0; j < L; ++j) r[j] = (d[j] & mask) | (t[j] & ~mask);
}

// r = a^(m-2) mod m for a < R. The exponent is public, so its windows may
// steer the work; the secret base only ever goes through montMul.
template <int L>
void fermat(uint64_t* r, const uint64_t* a, const Modulus& M) {
  uint64_t one[L] = {1};
  uint64_t tab[16][L];  // a^i R mod m
  montMul<L>(tab[1], a, M.r2, M);
  montMul<L>(tab[0], one, M.r2, M);
  for (int i = 2; i < 16; ++i) montMul<L>(tab[i], tab[i - 1], tab[1], M);
  int windows = (M.ebits + 3) / 4;
  uint64_t acc[L];
  for (int w = windows - 1; w >= 0; --w) {
    int nibble = int((M.e[(4 * w) / 64] >> ((4 * w) % 64)) & 15);
    if (w == windows - 1) {
      memcpy(acc, tab[nibble], sizeof acc);
      continue;
    }
    for (int k = 0; k < 4; ++k) montMul<L>(acc, acc, acc, M);
    if (nibble) montMul<L>(acc, acc, tab[nibble], M);
  }
  montMul<L>(r, acc, one, M);
  OPENSSL_cleanse(tab, sizeof tab);
  OPENSSL_cleanse(acc, sizeof acc);
}

void runFermat(uint64_t* r, const uint64_t* a, const Modulus& M) {
  switch (M.limbs) {
    case 3: fermat<3>(r, a, M); break;
    case 4: fermat<4>(r, a, M); break;
    case 6: fermat<6>(r, a, M); break;
    case 9: fermat<9>(r, a, M); break;
    default: abortWithCause("qcrypt: unexpected order size");
  }
}

Modulus* gOrders[5];
bool gLoaded = false;

void freeOrders() {
  for (Modulus*& m : gOrders) {
    if (m) BN_free(m->bn);
    delete m;
    m = nullptr;
  }
  gLoaded = false;
}

void loadOrders() {
  if (gLoaded) return;
  init();
  atCleanup(freeOrders);
  gLoaded = true;
  const int nids[5] = {NID_X9_62_prime192v1, NID_secp224r1, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1};
  for (int i = 0; i < 5; ++i) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nids[i]);
    Modulus* m = new Modulus;
    if (!g || !setUp(*m, EC_GROUP_get0_order(g))) abortWithCause("qcrypt: curve unavailable");
    EC_GROUP_free(g);
    gOrders[i] = m;
  }
}

}  // namespace

Result invert(const BIGNUM* a, const BIGNUM* m, BIGNUM* out) {
  loadOrders();
  const Modulus* M = nullptr;
  for (Modulus* o : gOrders)
    if (BN_cmp(o->bn, m) == 0) M = o;
  if (!M) return NOT_AN_ORDER;
  uint64_t x[kMaxLimbs] = {}, r[kMaxLimbs] = {};
  bool fits = bnToLimbs(a, M->limbs, x);
  if (!fits) {
    // Wider than the order (no caller with a secret does this): reduce first.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* t = BN_new();
    fits = ctx && t && BN_nnmod(t, a, m, ctx) && bnToLimbs(t, M->limbs, x);
    BN_clear_free(t);
    BN_CTX_free(ctx);
    if (!fits) abortWithCause("qcrypt: out of memory");
  }
  runFermat(r, x, *M);
  uint64_t any = 0;
  for (int i = 0; i < M->limbs; ++i) any |= r[i];
  unsigned char buf[8 * kMaxLimbs];
  fromLimbs(r, M->limbs, buf);
  Result res = any ? INVERTED : NO_INVERSE;
  if (!BN_lebin2bn(buf, 8 * M->limbs, out)) abortWithCause("qcrypt: out of memory");
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(x, sizeof x);
  OPENSSL_cleanse(r, sizeof r);
  return res;
}

}  // namespace orderinv
}  // namespace qcrypt
