/*
 * Builds EC key objects from OpenSSL handles, DER, raw points or scalars, and keeps the curve
 * number and the public point beside each handle. Both parse() methods go through fromHandle,
 * which accepts only EC keys on a curve that curveOf can number. fromPoint and fromScalar check
 * their input against the curve's parameters first and then let buildKey assemble the handle.
 * Failures come back as null, and fromHandle consumes its key either way: it frees a refused one
 * and passes an accepted one to the new object.
 */
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include "platform/qcrypt/key_util.h"
#include "platform/qcrypt/keys.h"

namespace qcrypt {

namespace {

// Curve number (1..5) of an EC key, 0 when it is not on a NIST prime curve.
int curveOf(const EVP_PKEY* key) {
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return 0;
  }
  // The group name may be an OpenSSL short name such as prime256v1 or a NIST name such as P-256,
  // so the second lookup runs only when the first finds nothing.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return curveNumberFromNid(nid);
}

ECPoint pointOf(const EVP_PKEY* key) {
  return ECPoint(keyutil::bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X), keyutil::bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y));
}

// A key from its curve, uncompressed public point and (optionally) scalar.
EVP_PKEY* buildKey(int curve, const vector<unsigned char>& point, const BigNum* d) {
  const ECParams* params = getECParamsByNumber(curve);
  if (!params) return nullptr;
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  if (!b) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(params->nid), 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  if (d) OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d->handle());
  OSSL_PARAM* ps = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // The selection follows d: with a scalar the result is a key pair, without one it holds just the
  // public part and cannot sign.
  if (!ps || !c || EVP_PKEY_fromdata_init(c) != 1 ||
      EVP_PKEY_fromdata(c, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, ps) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(ps);
  OSSL_PARAM_BLD_free(b);
  ERR_clear_error();
  return key;
}

}  // namespace

// ---- EcPublicKey

EcPublicKey::EcPublicKey(EVP_PKEY* key, int curve, const ECPoint& q) : PublicKey(key), mCurve(curve), mQ(q) {}

std::unique_ptr<EcPublicKey> EcPublicKey::fromHandle(EVP_PKEY* key) {
  int curve = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? curveOf(key) : 0;
  if (!curve) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<EcPublicKey>(new EcPublicKey(key, curve, pointOf(key)));
}

std::unique_ptr<EcPublicKey> EcPublicKey::parse(const unsigned char* der, size_t n) {
  EVP_PKEY* k = keyutil::parsePublic(EVP_PKEY_EC, der, n);
  return k ? fromHandle(k) : nullptr;
}

std::unique_ptr<EcPublicKey> EcPublicKey::fromPoint(int curve, const unsigned char* p, size_t n) {
  const ECParams* params = getECParamsByNumber(curve);
  ECPoint q;
  if (!params || !ECPoint::decodeUncompressed(p, n, params->byteLength(), q)) return nullptr;
  // A (0, 0) pair counts as no point, the same reading EcPrivateKey::fromHandle uses for a key
  // that came without its public half.
  if (q.x.isZero() && q.y.isZero()) return nullptr;
  WCurve c(*params);
  if (!c.isOnCurve(q)) return nullptr;
  vector<unsigned char> point(p, p + n);
  EVP_PKEY* key = buildKey(curve, point, nullptr);
  if (!key) return nullptr;
  return std::unique_ptr<EcPublicKey>(new EcPublicKey(key, curve, q));
}

// ---- EcPrivateKey

EcPrivateKey::EcPrivateKey(EVP_PKEY* key, int curve, const BigNum& d, const ECPoint& q)
    : PrivateKey(key), mCurve(curve), mD(d), mQ(q) {}

std::unique_ptr<EcPrivateKey> EcPrivateKey::fromHandle(EVP_PKEY* key) {
  int curve = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? curveOf(key) : 0;
  BigNum d;
  if (curve) d = keyutil::bnParam(key, OSSL_PKEY_PARAM_PRIV_KEY);
  // The scalar is read only once the curve is known. A zero d, which no valid key has, is refused
  // in the same way as an unsupported curve.
  if (!curve || d.isZero()) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  ECPoint q = pointOf(key);
  if (q.x.isZero() && q.y.isZero()) {
    // SEC 1 makes the public key optional: derive it.
    WCurve c(*getECParamsByNumber(curve));
    q = c.mulGenerator(d);
  }
  return std::unique_ptr<EcPrivateKey>(new EcPrivateKey(key, curve, d, q));
}

std::unique_ptr<EcPrivateKey> EcPrivateKey::parse(const unsigned char* der, size_t n) {
  EVP_PKEY* k = keyutil::parsePrivate(EVP_PKEY_EC, der, n);
  return k ? fromHandle(k) : nullptr;
}

std::unique_ptr<EcPrivateKey> EcPrivateKey::fromScalar(int curve, const BigNum& d) {
  const ECParams* params = getECParamsByNumber(curve);
  // The scalar must lie in 1..n-1: d = n would give the point at infinity, and d = n + 1 the same
  // point as d = 1.
  if (!params || d.isZero() || d >= params->n) return nullptr;
  WCurve c(*params);
  ECPoint q = c.mulGenerator(d);
  vector<unsigned char> point = q.encodeUncompressed(params->byteLength());
  EVP_PKEY* key = point.empty() ? nullptr : buildKey(curve, point, &d);
  if (!key) return nullptr;
  return std::unique_ptr<EcPrivateKey>(new EcPrivateKey(key, curve, d, q));
}

}  // namespace qcrypt
