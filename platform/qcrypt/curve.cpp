/*
 * Does elliptic-curve arithmetic by converting BigNum points to OpenSSL points, multiplying, and
 * converting back. Curve constants are read from OpenSSL once per curve and cached under the
 * numbers 1 to 5, which index the NID table. A WCurve gets a group only if its parameters equal a
 * cached curve; without one its operations return infinity or false. Points enter through toPoint,
 * which rejects those off the curve.
 */
#include "platform/qcrypt/curve.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "core/hooks.h"
#include "platform/qcrypt/init.h"

namespace qcrypt {

// With len = 32 the result is 1 + 32 + 32 = 65 bytes. Callers must check for an empty result,
// which is the only sign of failure.
vector<unsigned char> ECPoint::encodeUncompressed(size_t len) const {
  vector<unsigned char> out;
  if (infinity) return out;
  vector<unsigned char> bx = x.toBytes(len), by = y.toBytes(len);
  if (bx.size() != len || by.size() != len) return out;
  out.push_back(4);
  out.insert(out.end(), bx.begin(), bx.end());
  out.insert(out.end(), by.begin(), by.end());
  return out;
}

// Only the form is checked, not whether the point lies on a curve; WCurve does that. For len = 32,
// n must be 65, with X at p + 1 and Y at p + 33. On failure out is untouched.
bool ECPoint::decodeUncompressed(const unsigned char* p, size_t n, size_t len, ECPoint& out) {
  if (len == 0 || n != 1 + 2 * len || p[0] != 4) return false;
  out = ECPoint(BigNum::fromBytes(p + 1, len), BigNum::fromBytes(p + 1 + len, len));
  return true;
}

namespace {

// Slot 0 is a filler so that the index equals the curve number; 3, for example, is P-256.
const int kNids[] = {0, NID_X9_62_prime192v1, NID_secp224r1, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1};

ECParams loadParams(int nid) {
  init();
  ECParams p;
  p.nid = nid;
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  if (!g) abortWithCause("qcrypt: curve unavailable");
  EC_GROUP_get_curve(g, p.p.handle(), p.a.handle(), p.b.handle(), nullptr);
  // The order and generator belong to the group, so their values are copied out before it is
  // freed.
  BN_copy(p.n.handle(), EC_GROUP_get0_order(g));
  BigNum gx, gy;
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.handle(), gy.handle(), nullptr);
  p.G = ECPoint(gx, gy);
  EC_GROUP_free(g);
  return p;
}

// The index is not checked here, so callers must keep it within 1 to 5. Entries are never freed,
// which keeps returned references valid for the life of the process.
const ECParams& curveParams(int curve) {
  static ECParams* cache[6];
  if (!cache[curve]) cache[curve] = new ECParams(loadParams(kNids[curve]));
  return *cache[curve];
}

}  // namespace

const ECParams& getECParamsForP192() { return curveParams(1); }
const ECParams& getECParamsForP224() { return curveParams(2); }
const ECParams& getECParamsForP256() { return curveParams(3); }
const ECParams& getECParamsForP384() { return curveParams(4); }
const ECParams& getECParamsForP521() { return curveParams(5); }

const ECParams* getECParamsByNumber(int curve) {
  if (curve < 1 || curve > 5) return nullptr;
  return &curveParams(curve);
}

int curveNumberFromNid(int nid) {
  for (int i = 1; i <= 5; ++i)
    if (kNids[i] == nid) return i;
  return 0;
}

namespace {
// The known curve whose prime, order and a match, or 0.
int knownCurve(const ECParams& q) {
  // b is left out of the match because getBForECCurve uses this to look b up; WCurve compares it
  // separately.
  for (int i = 1; i <= 5; ++i) {
    const ECParams& k = curveParams(i);
    if (k.p == q.p && k.n == q.n && k.a == q.a) return i;
  }
  return 0;
}
}  // namespace

BigNum getBForECCurve(const ECParams& q) {
  int c = knownCurve(q);
  return c ? curveParams(c).b : BigNum();
}

// The group is chosen by comparing values; the nid field of the parameters is ignored. No match
// leaves mGroup null and valid() false.
WCurve::WCurve(const ECParams& p) : mParams(p), mGroup(nullptr) {
  int c = knownCurve(p);
  // The curve must be exactly a known one, b and generator included.
  if (c && curveParams(c).b == p.b && curveParams(c).G.x == p.G.x && curveParams(c).G.y == p.G.y)
    mGroup = EC_GROUP_new_by_curve_name(kNids[c]);
}

WCurve::~WCurve() { EC_GROUP_free(mGroup); }

// The caller must free the result. Null stands for no group, infinity, a failed allocation or a
// point off the curve.
EC_POINT* WCurve::toPoint(const ECPoint& P) const {
  if (!mGroup || P.infinity) return nullptr;
  EC_POINT* p = EC_POINT_new(mGroup);
  if (!p) return nullptr;
  // set_affine_coordinates refuses points that are not on the curve.
  if (EC_POINT_set_affine_coordinates(mGroup, p, P.x.handle(), P.y.handle(), nullptr) != 1) {
    // Clears the thread's OpenSSL error queue so that a refused point is not mistaken for the
    // failure of a later call.
    ERR_clear_error();
    EC_POINT_free(p);
    return nullptr;
  }
  return p;
}

ECPoint WCurve::fromPoint(const EC_POINT* p) const {
  // A default ECPoint is infinity, so each early return below reports infinity.
  ECPoint r;
  if (!p || EC_POINT_is_at_infinity(mGroup, p)) return r;
  BigNum x, y;
  if (EC_POINT_get_affine_coordinates(mGroup, p, x.handle(), y.handle(), nullptr) != 1) return r;
  return ECPoint(x, y);
}

// A failure and a product that really is infinity look the same to the caller.
ECPoint WCurve::mul(const BigNum& k, const ECPoint& P) const {
  EC_POINT* q = toPoint(P);
  if (!q) return ECPoint();
  EC_POINT* r = EC_POINT_new(mGroup);
  ECPoint out;
  // EC_POINT_mul computes a generator multiple plus a point multiple; the null first scalar drops
  // the generator part.
  if (r && EC_POINT_mul(mGroup, r, nullptr, q, k.handle(), nullptr) == 1) out = fromPoint(r);
  EC_POINT_free(r);
  EC_POINT_free(q);
  return out;
}

ECPoint WCurve::mulGenerator(const BigNum& k) const {
  if (!mGroup) return ECPoint();
  EC_POINT* r = EC_POINT_new(mGroup);
  ECPoint out;
  // Here the point and its scalar are null, leaving only k * G.
  if (r && EC_POINT_mul(mGroup, r, k.handle(), nullptr, nullptr, nullptr) == 1) out = fromPoint(r);
  EC_POINT_free(r);
  return out;
}

// One EC_POINT_mul call forms both products and their sum. If Q is infinity the result is
// infinity, not u1 * G, because toPoint refuses it.
ECPoint WCurve::mul2add(const BigNum& u1, const BigNum& u2, const ECPoint& Q) const {
  EC_POINT* q = toPoint(Q);
  if (!q) return ECPoint();
  EC_POINT* r = EC_POINT_new(mGroup);
  ECPoint out;
  if (r && EC_POINT_mul(mGroup, r, u1.handle(), q, u2.handle(), nullptr) == 1) out = fromPoint(r);
  EC_POINT_free(r);
  EC_POINT_free(q);
  return out;
}

// The range check comes before the conversion: x = p + 5 is refused although it is congruent to 5.
bool WCurve::isOnCurve(const ECPoint& P) const {
  if (!mGroup || P.infinity) return false;
  // Coordinates must be field elements, not just congruent to one.
  if (P.x >= mParams.p || P.y >= mParams.p) return false;
  EC_POINT* q = toPoint(P);
  bool ok = q && EC_POINT_is_on_curve(mGroup, q, nullptr) == 1;
  EC_POINT_free(q);
  return ok;
}

}  // namespace qcrypt
