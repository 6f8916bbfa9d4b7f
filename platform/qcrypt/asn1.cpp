/*
 * Converts ECDSA signatures and DigestInfo values to and from DER through OpenSSL's ASN.1 types.
 * Both decoders parse the input, encode the result again and compare the two, so a value is
 * accepted in one byte form only. The encoders and decodeDigestInfo report failure as an empty
 * vector, while decodeEcdsaSignature returns false and leaves r and s as they were. digestNid
 * decides which hashes DigestInfo supports, for both directions.
 */
#include "platform/qcrypt/asn1.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace qcrypt {

vector<unsigned char> encodeEcdsaSignature(const BigNum& r, const BigNum& s) {
  vector<unsigned char> out;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* br = BN_dup(r.handle());
  BIGNUM* bs = BN_dup(s.handle());
  // ECDSA_SIG_set0 takes over br and bs only when it succeeds. On this failure path they still
  // belong to this function and are freed one by one; after success, freeing sig frees them too.
  // The free calls accept null.
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig, br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(sig);
    return out;
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  if (len > 0) out.insert(out.end(), der, der + len);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

bool decodeEcdsaSignature(const unsigned char* der, size_t n, BigNum& r, BigNum& s) {
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(n));
  if (!sig) {
    ERR_clear_error();
    return false;
  }
  // The parser moves p past what it consumed, so p short of the end means bytes follow the
  // SEQUENCE.
  bool ok = p == der + n;
  // Re-encoding must give the same bytes: no BER forms, no padded integers.
  unsigned char* again = nullptr;
  int len = i2d_ECDSA_SIG(sig, &again);
  ok = ok && len == int(n) && memcmp(again, der, n) == 0;
  OPENSSL_free(again);
  if (ok) {
    // The get0 calls return numbers owned by sig, so they are copied before sig is freed.
    r = BigNum::fromHandle(ECDSA_SIG_get0_r(sig));
    s = BigNum::fromHandle(ECDSA_SIG_get0_s(sig));
  }
  ECDSA_SIG_free(sig);
  return ok;
}

namespace {
int digestNid(HashID id) {
  switch (id) {
    case HASH_MD5: return NID_md5;
    case HASH_SHA1: return NID_sha1;
    case HASH_SHA256: return NID_sha256;
    case HASH_SHA384: return NID_sha384;
    case HASH_SHA512: return NID_sha512;
    default: return NID_undef;
  }
}
}  // namespace

vector<unsigned char> encodeDigestInfo(HashID id, const vector<unsigned char>& digest) {
  vector<unsigned char> out;
  int nid = digestNid(id);
  if (nid == NID_undef || digest.size() != digestSize(id)) return out;
  X509_SIG* sig = X509_SIG_new();
  if (!sig) return out;
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  // Hands out sig's own members: filling them fills sig, and X509_SIG_free releases them.
  X509_SIG_getm(sig, &alg, &octets);
  X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(octets, digest.data(), int(digest.size()));
  unsigned char* der = nullptr;
  int len = i2d_X509_SIG(sig, &der);
  if (len > 0) out.insert(out.end(), der, der + len);
  OPENSSL_free(der);
  X509_SIG_free(sig);
  return out;
}

vector<unsigned char> decodeDigestInfo(const unsigned char* der, size_t n, HashID id) {
  vector<unsigned char> out;
  int nid = digestNid(id);
  if (nid == NID_undef) return out;
  const unsigned char* p = der;
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, long(n));
  if (!sig) {
    ERR_clear_error();
    return out;
  }
  bool ok = p == der + n;
  unsigned char* again = nullptr;
  int len = i2d_X509_SIG(sig, &again);
  ok = ok && len == int(n) && memcmp(again, der, n) == 0;
  OPENSSL_free(again);
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* octets = nullptr;
  X509_SIG_get0(sig, &alg, &octets);
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  // Absent parameters arrive as V_ASN1_UNDEF. They pass the comparison above as well, because
  // re-encoding keeps them absent.
  ok = ok && OBJ_obj2nid(obj) == nid && (ptype == V_ASN1_NULL || ptype == V_ASN1_UNDEF);
  ok = ok && size_t(ASN1_STRING_length(octets)) == digestSize(id);
  if (ok) {
    const unsigned char* d = ASN1_STRING_get0_data(octets);
    out.insert(out.end(), d, d + ASN1_STRING_length(octets));
  }
  X509_SIG_free(sig);
  return out;
}

}  // namespace qcrypt
