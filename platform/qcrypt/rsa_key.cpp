#include <string.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "platform/qcrypt/asn1.h"
#include "platform/qcrypt/key_util.h"
#include "platform/qcrypt/keys.h"

namespace qcrypt {

// ---- RsaPublicKey

RsaPublicKey::RsaPublicKey(EVP_PKEY* key, const BigNum& n, const BigNum& e) : PublicKey(key), mN(n), mE(e) {}

bool RsaPublicKey::acceptable(const BigNum& n, const BigNum& e) {
  if (!e.isOdd() || e < BigNum(3) || e >= n) return false;
  if (n.bitLength() > 16384) return false;
  // Large moduli with huge exponents make verification a denial of service.
  if (n.bitLength() > 2048 && e.bitLength() > 64) return false;
  return true;
}

std::unique_ptr<RsaPublicKey> RsaPublicKey::fromHandle(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  BigNum n = keyutil::bnParam(key, OSSL_PKEY_PARAM_RSA_N);
  BigNum e = keyutil::bnParam(key, OSSL_PKEY_PARAM_RSA_E);
  if (!acceptable(n, e)) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<RsaPublicKey>(new RsaPublicKey(key, n, e));
}

std::unique_ptr<RsaPublicKey> RsaPublicKey::parse(const unsigned char* der, size_t n) {
  EVP_PKEY* k = keyutil::parsePublic(EVP_PKEY_RSA, der, n);
  return k ? fromHandle(k) : nullptr;
}

string RsaPublicKey::str() const {
  string s("[RSA-PUBLIC]");
  s += "\nmodulus: ";
  s += mN.str();
  s += "\npublicExponent: ";
  s += mE.str();
  return s;
}

vector<unsigned char> RsaPublicKey::parseHashFromDerEncoded(const unsigned char* der, size_t n, HashID id) {
  return decodeDigestInfo(der, n, id);
}

vector<unsigned char> RsaPublicKey::parseHashFromDerEncoded(const vector<unsigned char>& der, HashID id) {
  return decodeDigestInfo(der.data(), der.size(), id);
}

// ---- RsaPrivateKey

RsaPrivateKey::RsaPrivateKey(EVP_PKEY* key, const BigNum& n, const BigNum& e) : PrivateKey(key), mN(n), mE(e) {}

std::unique_ptr<RsaPrivateKey> RsaPrivateKey::fromHandle(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || keyutil::bnParam(key, OSSL_PKEY_PARAM_RSA_D).isZero()) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  BigNum n = keyutil::bnParam(key, OSSL_PKEY_PARAM_RSA_N);
  BigNum e = keyutil::bnParam(key, OSSL_PKEY_PARAM_RSA_E);
  return std::unique_ptr<RsaPrivateKey>(new RsaPrivateKey(key, n, e));
}

std::unique_ptr<RsaPrivateKey> RsaPrivateKey::parse(const unsigned char* der, size_t n) {
  EVP_PKEY* k = keyutil::parsePrivate(EVP_PKEY_RSA, der, n);
  return k ? fromHandle(k) : nullptr;
}

vector<unsigned char> RsaPrivateKey::signHashed(HashID id, const vector<unsigned char>& digest) const {
  vector<unsigned char> out;
  const EVP_MD* md = evpDigest(id);
  if (!md || digest.size() != digestSize(id)) return out;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, mKey, nullptr);
  size_t len = 0;
  // With the MD5-SHA1 digest OpenSSL signs the bare 36 bytes (no
  // DigestInfo), as TLS 1.0/1.1 want; every other digest gets a DigestInfo.
  if (c && EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(c, md) == 1 &&
      EVP_PKEY_sign(c, nullptr, &len, digest.data(), digest.size()) == 1) {
    out.resize(len);
    if (EVP_PKEY_sign(c, out.data(), &len, digest.data(), digest.size()) == 1)
      out.resize(len);
    else
      out.clear();
  }
  EVP_PKEY_CTX_free(c);
  ERR_clear_error();
  return out;
}

vector<unsigned char> RsaPrivateKey::rawPrivate(const unsigned char* in, size_t n) const {
  vector<unsigned char> out;
  size_t k = modulusBytes();
  if (n != k || BigNum::fromBytes(in, n) >= mN) return out;
  // RSA_NO_PADDING through EVP keeps OpenSSL's blinding of the private
  // operation.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, mKey, nullptr);
  size_t len = k;
  out.resize(k);
  if (!c || EVP_PKEY_decrypt_init(c) != 1 || EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(c, out.data(), &len, in, n) != 1 || len != k)
    out.clear();
  EVP_PKEY_CTX_free(c);
  ERR_clear_error();
  return out;
}

}  // namespace qcrypt
