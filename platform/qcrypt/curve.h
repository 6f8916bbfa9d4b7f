// Short Weierstrass curves over prime fields (the NIST curves P-192 .. P-521)
// and their points, over OpenSSL's EC_GROUP / EC_POINT.
#pragma once

#include <stddef.h>

#include <openssl/types.h>

#include "core/vector.h"
#include "platform/qcrypt/bignum.h"

// The same declarations as <openssl/ec.h>.
typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;

namespace qcrypt {

// A point in affine coordinates, or the point at infinity.
struct ECPoint {
  BigNum x;
  BigNum y;
  bool infinity = true;

  ECPoint() {}
  ECPoint(const BigNum& px, const BigNum& py) : x(px), y(py), infinity(false) {}

  // 04 || X || Y, each coordinate len bytes; empty for infinity or when a
  // coordinate does not fit.
  vector<unsigned char> encodeUncompressed(size_t len) const;
  // Parses 04 || X || Y with coordinates of len bytes each (nothing else is
  // accepted); false on any other form.
  static bool decodeUncompressed(const unsigned char* p, size_t n, size_t len, ECPoint& out);
};

// The constants of a curve y^2 = x^3 + a x + b over GF(p).
struct ECParams {
  int nid = 0;  // OpenSSL curve NID
  BigNum p;     // prime
  BigNum n;     // order of the generator
  ECPoint G;    // generator
  BigNum a;
  BigNum b;
  size_t byteLength() const { return p.byteLength(); }
};

// The engine's curves 1 to 5.
const ECParams& getECParamsForP192();
const ECParams& getECParamsForP224();
const ECParams& getECParamsForP256();
const ECParams& getECParamsForP384();
const ECParams& getECParamsForP521();
// Curve number 1..5 as above; nullptr for any other number.
const ECParams* getECParamsByNumber(int curve);
// Curve number 1..5 of an OpenSSL NID, 0 when it is none of them.
int curveNumberFromNid(int nid);

// The b constant of a known curve, identified by its prime, order and a;
// zero when the parameters are not those of a known curve.
BigNum getBForECCurve(const ECParams& params);

class WCurve {
 public:
  explicit WCurve(const ECParams& params);
  WCurve(const WCurve&) = delete;
  WCurve& operator=(const WCurve&) = delete;
  ~WCurve();

  // False when the parameters named no known curve.
  bool valid() const { return mGroup != nullptr; }
  const ECParams& params() const { return mParams; }

  // k * P; infinity when P is not on the curve.
  ECPoint mul(const BigNum& k, const ECPoint& P) const;
  // k * G.
  ECPoint mulGenerator(const BigNum& k) const;
  // u1 * G + u2 * Q; infinity when Q is not on the curve.
  ECPoint mul2add(const BigNum& u1, const BigNum& u2, const ECPoint& Q) const;
  // False for infinity and for any point off the curve.
  bool isOnCurve(const ECPoint& P) const;

  const EC_GROUP* handle() const { return mGroup; }

 private:
  EC_POINT* toPoint(const ECPoint& P) const;
  ECPoint fromPoint(const EC_POINT* p) const;

  ECParams mParams;
  EC_GROUP* mGroup;
};

}  // namespace qcrypt
