#include "platform/qcrypt/order_inv.h"

#include <stdint.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "core/hooks.h"
#include "platform/qcrypt/init.h"

// The inverse is Bernstein and Yang's constant-time extended GCD: "divsteps"
// on f = m and g = a, 62 at a time on the low 64 bits only, collected in a
// 2x2 matrix that is then applied to the full f and g and to d and e, which
// track f = d a and g = e a (mod m). Once g reaches 0, f = +-1 and
// a^-1 = +-d. The number of divsteps is fixed by the size of the numbers
// alone (their bound for the worst case), every step is done with masks,
// and no branch or memory address depends on a.
//
// Numbers are signed, in 62-bit limbs (the top limb carries the sign).

namespace qcrypt {
namespace orderinv {

namespace {

typedef __int128 i128;

const int kMaxBytes = 72;  // 576 bits: P-521 in 64-bit words
const int kMaxLimbs = 10;  // 576 bits and a sign in 62-bit limbs
const uint64_t kMask62 = (uint64_t(1) << 62) - 1;

// An order and the constants of the inverse over it (all public).
struct Modulus {
  BIGNUM* bn = nullptr;
  int bytes = 0;    // input and output width, a multiple of 8
  int limbs = 0;    // 62-bit limbs
  int batches = 0;  // rounds of 62 divsteps
  int64_t m[kMaxLimbs] = {};
  uint64_t mInv62 = 0;  // m^-1 mod 2^62
};

struct Matrix {
  int64_t u, v, q, r;
};

// 62-bit limbs of a little-endian number of `bytes` bytes (a multiple of 8).
void fromBytes(const unsigned char* le, int bytes, int limbs, int64_t* out) {
  uint64_t w[kMaxBytes / 8 + 1] = {};
  for (int i = 0; i < bytes; ++i) w[i / 8] |= uint64_t(le[i]) << (8 * (i % 8));
  for (int i = 0; i < limbs; ++i) {
    int bit = 62 * i, word = bit / 64, shift = bit % 64;
    uint64_t v = word < bytes / 8 ? w[word] >> shift : 0;
    if (shift > 2 && word + 1 < bytes / 8) v |= w[word + 1] << (64 - shift);
    out[i] = int64_t(v & kMask62);
  }
  OPENSSL_cleanse(w, sizeof w);
}

// The little-endian bytes of a number in [0, 2^(8 bytes)) in 62-bit limbs.
void toBytes(const int64_t* in, int limbs, int bytes, unsigned char* le) {
  uint64_t w[kMaxBytes / 8 + 2] = {};
  for (int i = 0; i < limbs; ++i) {
    int bit = 62 * i, word = bit / 64, shift = bit % 64;
    uint64_t v = uint64_t(in[i]) & kMask62;
    w[word] |= v << shift;
    if (shift > 2) w[word + 1] |= v >> (64 - shift);
  }
  for (int i = 0; i < bytes; ++i) le[i] = (unsigned char)(w[i / 8] >> (8 * (i % 8)));
  OPENSSL_cleanse(w, sizeof w);
}

// 62 divsteps on the low bits of f (odd) and g; returns the matrix with
// 2^62 (f', g') = M (f, g).
int64_t divsteps62(int64_t delta, uint64_t f, uint64_t g, Matrix& t) {
  // The f row doubles every step instead of g halving, so that the
  // entries stay integers (at most 2^62 in size).
  uint64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < 62; ++i) {
    uint64_t gOdd = 0 - (g & 1);
    uint64_t deltaPos = 0 - (uint64_t(-delta) >> 63);
    uint64_t swap = gOdd & deltaPos;
    // When swapping: (delta, f, g) = (-delta, g, -f), and the rows likewise.
    delta = int64_t((uint64_t(delta) ^ swap) - swap);
    uint64_t x = (f ^ g) & swap;
    f ^= x;
    g ^= x;
    g = (g ^ swap) - swap;
    x = (u ^ q) & swap;
    u ^= x;
    q ^= x;
    q = (q ^ swap) - swap;
    x = (v ^ r) & swap;
    v ^= x;
    r ^= x;
    r = (r ^ swap) - swap;
    // g odd: g += f. Then g /= 2, and the f row doubles.
    g += f & gOdd;
    q += u & gOdd;
    r += v & gOdd;
    g >>= 1;
    u <<= 1;
    v <<= 1;
    delta += 1;
  }
  t.u = int64_t(u);
  t.v = int64_t(v);
  t.q = int64_t(q);
  t.r = int64_t(r);
  return delta;
}

// (f, g) = M (f, g) / 2^62, exactly.
void updateFG(int64_t* f, int64_t* g, int limbs, const Matrix& t) {
  i128 cf = (i128)t.u * f[0] + (i128)t.v * g[0];
  i128 cg = (i128)t.q * f[0] + (i128)t.r * g[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < limbs; ++i) {
    cf += (i128)t.u * f[i] + (i128)t.v * g[i];
    cg += (i128)t.q * f[i] + (i128)t.r * g[i];
    f[i - 1] = int64_t(uint64_t(cf) & kMask62);
    g[i - 1] = int64_t(uint64_t(cg) & kMask62);
    cf >>= 62;
    cg >>= 62;
  }
  f[limbs - 1] = int64_t(cf);
  g[limbs - 1] = int64_t(cg);
}

// (d, e) = M (d, e) / 2^62 mod m, for d, e in (-2m, m); the results stay in
// that range. A multiple of m is added to make the division exact.
void updateDE(int64_t* d, int64_t* e, const Modulus& M, const Matrix& t) {
  int n = M.limbs;
  int64_t dNeg = d[n - 1] >> 63, eNeg = e[n - 1] >> 63;
  int64_t md = (t.u & dNeg) + (t.v & eNeg);
  int64_t me = (t.q & dNeg) + (t.r & eNeg);
  i128 cd = (i128)t.u * d[0] + (i128)t.v * e[0];
  i128 ce = (i128)t.q * d[0] + (i128)t.r * e[0];
  md -= int64_t((M.mInv62 * uint64_t(cd) + uint64_t(md)) & kMask62);
  me -= int64_t((M.mInv62 * uint64_t(ce) + uint64_t(me)) & kMask62);
  cd += (i128)M.m[0] * md;
  ce += (i128)M.m[0] * me;
  cd >>= 62;
  ce >>= 62;
  for (int i = 1; i < n; ++i) {
    cd += (i128)t.u * d[i] + (i128)t.v * e[i] + (i128)M.m[i] * md;
    ce += (i128)t.q * d[i] + (i128)t.r * e[i] + (i128)M.m[i] * me;
    d[i - 1] = int64_t(uint64_t(cd) & kMask62);
    e[i - 1] = int64_t(uint64_t(ce) & kMask62);
    cd >>= 62;
    ce >>= 62;
  }
  d[n - 1] = int64_t(cd);
  e[n - 1] = int64_t(ce);
}

// x += m when mask is all ones, then the limbs are carried back to 62 bits.
void addMasked(int64_t* x, const Modulus& M, int64_t mask) {
  int64_t carry = 0;
  for (int i = 0; i < M.limbs; ++i) {
    int64_t s = x[i] + (M.m[i] & mask) + carry;
    if (i + 1 < M.limbs) {
      carry = s >> 62;
      s = int64_t(uint64_t(s) & kMask62);
    }
    x[i] = s;
  }
}

// x = -x when mask is all ones (limbs carried as above).
void negateMasked(int64_t* x, int limbs, int64_t mask) {
  int64_t carry = 0;
  for (int i = 0; i < limbs; ++i) {
    int64_t s = ((x[i] ^ mask) - mask) + carry;
    if (i + 1 < limbs) {
      carry = s >> 62;
      s = int64_t(uint64_t(s) & kMask62);
    }
    x[i] = s;
  }
}

// out = a^-1 mod m in [0, m), for a < 2^(8 bytes); false when a is a
// multiple of m.
bool inverse(const int64_t* a, const Modulus& M, int64_t* out) {
  int n = M.limbs;
  int64_t f[kMaxLimbs], g[kMaxLimbs], d[kMaxLimbs] = {}, e[kMaxLimbs] = {};
  memcpy(f, M.m, sizeof f);
  memcpy(g, a, sizeof g);
  e[0] = 1;
  int64_t delta = 1;
  Matrix t;
  for (int b = 0; b < M.batches; ++b) {
    delta = divsteps62(delta, uint64_t(f[0]) | (uint64_t(f[1]) << 62), uint64_t(g[0]) | (uint64_t(g[1]) << 62), t);
    updateFG(f, g, n, t);
    updateDE(d, e, M, t);
  }
  // f = +-1, or +-m when a is a multiple of m; d in (-2m, m).
  int64_t fNeg = f[n - 1] >> 63;
  addMasked(d, M, d[n - 1] >> 63);
  negateMasked(d, n, fNeg);
  addMasked(d, M, d[n - 1] >> 63);
  memcpy(out, d, sizeof d);
  negateMasked(f, n, fNeg);
  uint64_t notOne = uint64_t(f[0] ^ 1);
  for (int i = 1; i < n; ++i) notOne |= uint64_t(f[i]);
  OPENSSL_cleanse(f, sizeof f);
  OPENSSL_cleanse(g, sizeof g);
  OPENSSL_cleanse(d, sizeof d);
  OPENSSL_cleanse(e, sizeof e);
  OPENSSL_cleanse(&t, sizeof t);
  return notOne == 0;
}

bool setUp(Modulus& M, const BIGNUM* order) {
  M.bn = BN_dup(order);
  int bits = BN_num_bits(order);
  M.bytes = (bits + 63) / 64 * 8;
  int width = 8 * M.bytes;  // inputs are below 2^width
  M.limbs = (width + 2 + 61) / 62;
  // Divsteps that suffice for any f, g below 2^width (Bernstein and Yang,
  // theorem 11.2), and one round more.
  int steps = (49 * width + 80) / 17 + 1;
  M.batches = (steps + 61) / 62 + 1;
  unsigned char buf[kMaxBytes];
  if (!M.bn || !BN_is_odd(order) || M.bytes > kMaxBytes || M.limbs > kMaxLimbs ||
      BN_bn2lebinpad(order, buf, M.bytes) < 0)
    return false;
  fromBytes(buf, M.bytes, M.limbs, M.m);
  // Newton's iteration doubles the correct low bits of m^-1 each step.
  uint64_t m0 = uint64_t(M.m[0]), inv = 1;
  for (int i = 0; i < 6; ++i) inv *= 2 - m0 * inv;
  M.mInv62 = inv & kMask62;
  return true;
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
  unsigned char buf[kMaxBytes];
  if (BN_bn2lebinpad(a, buf, M->bytes) < 0) {
    // Wider than the order's words (no caller with a secret does this):
    // reduce first.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* t = BN_new();
    bool ok = ctx && t && BN_nnmod(t, a, m, ctx) && BN_bn2lebinpad(t, buf, M->bytes) >= 0;
    BN_clear_free(t);
    BN_CTX_free(ctx);
    if (!ok) abortWithCause("qcrypt: out of memory");
  }
  int64_t x[kMaxLimbs] = {}, r[kMaxLimbs] = {};
  fromBytes(buf, M->bytes, M->limbs, x);
  Result res = inverse(x, *M, r) ? INVERTED : NO_INVERSE;
  if (res == NO_INVERSE) memset(r, 0, sizeof r);
  toBytes(r, M->limbs, M->bytes, buf);
  if (!BN_lebin2bn(buf, M->bytes, out)) abortWithCause("qcrypt: out of memory");
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(x, sizeof x);
  OPENSSL_cleanse(r, sizeof r);
  return res;
}

}  // namespace orderinv
}  // namespace qcrypt
