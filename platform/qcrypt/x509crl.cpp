/*
 * Wraps one OpenSSL X509_CRL, held through a single counted reference that the destructor drops. A
 * CRL comes from DER, from an existing handle or as an empty version 2 object; the setters then
 * fill it in, and signWith sorts and signs it. Signing comes last, because the signature covers
 * the contents as they stand at that moment. Readers of names, key ids and signature bytes copy
 * them out, so those results outlive the CRL.
 */
#include "platform/qcrypt/x509crl.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/qcrypt/init.h"
#include "platform/qcrypt/x509util.h"

namespace qcrypt {

using detail::asn1Bytes;
using detail::toBytes;

X509Crl::~X509Crl() { X509_CRL_free(m_crl); }

RefPtr<X509Crl> X509Crl::create() {
  init();
  X509_CRL* crl = X509_CRL_new();
  if (!crl) return RefPtr<X509Crl>();
  // The CRL number, key identifier and reason code are extensions, which need version 2.
  if (X509_CRL_set_version(crl, X509_CRL_VERSION_2) != 1) {
    X509_CRL_free(crl);
    return RefPtr<X509Crl>();
  }
  return RefPtr<X509Crl>(new X509Crl(crl));
}

RefPtr<X509Crl> X509Crl::parse(const unsigned char* der, size_t len) {
  init();
  if (!der || len == 0) return RefPtr<X509Crl>();
  const unsigned char* p = der;
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, long(len));
  // d2i moves p past what it consumed: a 300-byte CRL in a 301-byte buffer leaves p one byte
  // before the end and is refused. When decoding fails crl is null, which X509_CRL_free accepts.
  if (!crl || p != der + len) {
    X509_CRL_free(crl);
    ERR_clear_error();
    return RefPtr<X509Crl>();
  }
  return RefPtr<X509Crl>(new X509Crl(crl));
}

// The wrapper shares the caller's object rather than copying it, so a setter called here also
// changes what the caller's handle shows.
RefPtr<X509Crl> X509Crl::fromHandle(X509_CRL* crl) {
  if (!crl || X509_CRL_up_ref(crl) != 1) return RefPtr<X509Crl>();
  return RefPtr<X509Crl>(new X509Crl(crl));
}

vector<unsigned char> X509Crl::serialize() const {
  unsigned char* out = nullptr;
  int n = i2d_X509_CRL(m_crl, &out);
  vector<unsigned char> der;
  if (n > 0) der = toBytes(out, size_t(n));
  OPENSSL_free(out);
  return der;
}

bool X509Crl::signWith(EVP_PKEY* key, const EVP_MD* md) {
  if (!key) return false;
  // Orders the entries by serial number. This must precede signing, since a later reordering would
  // change the signed bytes.
  X509_CRL_sort(m_crl);
  return X509_CRL_sign(m_crl, key, md) > 0;
}

bool X509Crl::setIssuer(const DistinguishedName& name) {
  return X509_CRL_set_issuer_name(m_crl, name.handle()) == 1;
}

bool X509Crl::setCrlNumber(uint64_t number) {
  ASN1_INTEGER* n = ASN1_INTEGER_new();
  // The add1 call encodes the value into an extension, so n remains ours to free. Replace mode
  // lets a second call overwrite the earlier number instead of adding a duplicate extension.
  bool ok = n && ASN1_INTEGER_set_uint64(n, number) == 1 &&
            X509_CRL_add1_ext_i2d(m_crl, NID_crl_number, n, 0, X509V3_ADD_REPLACE) == 1;
  ASN1_INTEGER_free(n);
  return ok;
}

bool X509Crl::setAuthorityKeyId(const vector<unsigned char>& keyId) {
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  bool ok = akid && (akid->keyid = ASN1_OCTET_STRING_new()) != nullptr &&
            ASN1_OCTET_STRING_set(akid->keyid, keyId.data(), int(keyId.size())) == 1 &&
            X509_CRL_add1_ext_i2d(m_crl, NID_authority_key_identifier, akid, 0, X509V3_ADD_REPLACE) == 1;
  AUTHORITY_KEYID_free(akid);
  return ok;
}

bool X509Crl::setThisUpdate(TimePoint t) {
  ASN1_TIME* a = t.toAsn1();
  bool ok = a && X509_CRL_set1_lastUpdate(m_crl, a) == 1;
  ASN1_TIME_free(a);
  return ok;
}

bool X509Crl::setNextUpdate(TimePoint t) {
  ASN1_TIME* a = t.toAsn1();
  bool ok = a && X509_CRL_set1_nextUpdate(m_crl, a) == 1;
  ASN1_TIME_free(a);
  return ok;
}

bool X509Crl::addRevoked(const vector<unsigned char>& serial, TimePoint when, int reason) {
  if (serial.empty()) return false;
  X509_REVOKED* rev = X509_REVOKED_new();
  if (!rev) return false;
  // The bytes are read as unsigned: 0x80 becomes 128, not -128, and 0x00 0x80 gives 128 as well.
  BIGNUM* bn = BN_bin2bn(serial.data(), int(serial.size()), nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  ASN1_TIME* t = when.toAsn1();
  bool ok = sn && t && X509_REVOKED_set_serialNumber(rev, sn) == 1 &&
            X509_REVOKED_set_revocationDate(rev, t) == 1;
  if (ok && reason != CRL_NO_REASON) {
    ASN1_ENUMERATED* r = ASN1_ENUMERATED_new();
    ok = r && ASN1_ENUMERATED_set(r, reason) == 1 &&
         X509_REVOKED_add1_ext_i2d(rev, NID_crl_reason, r, 0, X509V3_ADD_REPLACE) == 1;
    ASN1_ENUMERATED_free(r);
  }
  BN_free(bn);
  ASN1_INTEGER_free(sn);
  ASN1_TIME_free(t);
  // On success the CRL takes ownership of rev. Until then it belongs to this method, so a failure
  // in an earlier step also ends at the free below.
  if (ok && X509_CRL_add0_revoked(m_crl, rev) == 1) return true;
  X509_REVOKED_free(rev);
  return false;
}

DistinguishedName X509Crl::issuer() const {
  DistinguishedName n;
  n.assign(X509_CRL_get_issuer(m_crl));
  return n;
}

vector<unsigned char> X509Crl::issuerDer() const {
  const unsigned char* p = nullptr;
  size_t len = 0;
  X509_NAME* name = X509_CRL_get_issuer(m_crl);
  if (!name || X509_NAME_get0_der(name, &p, &len) != 1) return vector<unsigned char>();
  return toBytes(p, len);
}

vector<unsigned char> X509Crl::authorityKeyId() const {
  AUTHORITY_KEYID* akid =
      static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(m_crl, NID_authority_key_identifier, nullptr, nullptr));
  vector<unsigned char> out;
  if (akid && akid->keyid) out = asn1Bytes(akid->keyid);
  AUTHORITY_KEYID_free(akid);
  // A malformed extension reads as empty, like an absent one; clearing the queue keeps its
  // decoding error from being taken for that of a later OpenSSL call.
  ERR_clear_error();
  return out;
}

vector<unsigned char> X509Crl::signatureValue() const {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_CRL_get0_signature(m_crl, &sig, nullptr);
  return asn1Bytes(sig);
}

uint64_t X509Crl::crlNumber() const {
  ASN1_INTEGER* n = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(m_crl, NID_crl_number, nullptr, nullptr));
  uint64_t v = 0;
  // A negative number fails the conversion too and reads as 0.
  if (!n || ASN1_INTEGER_get_uint64(&v, n) != 1) v = 0;
  ASN1_INTEGER_free(n);
  ERR_clear_error();
  return v;
}

TimePoint X509Crl::thisUpdate() const {
  TimePoint t;
  t.fromAsn1(X509_CRL_get0_lastUpdate(m_crl));
  return t;
}

TimePoint X509Crl::nextUpdate() const {
  TimePoint t;
  t.fromAsn1(X509_CRL_get0_nextUpdate(m_crl));
  return t;
}

bool X509Crl::hasNextUpdate() const { return X509_CRL_get0_nextUpdate(m_crl) != nullptr; }

unsigned X509Crl::revokedCount() const {
  STACK_OF(X509_REVOKED)* revs = X509_CRL_get_REVOKED(m_crl);
  return revs ? unsigned(sk_X509_REVOKED_num(revs)) : 0;
}

bool X509Crl::isRevoked(const X509Certificate& cert) const {
  X509_REVOKED* rev = nullptr;
  // 1 = listed, 2 = listed with removeFromCRL (delta CRLs only).
  int r = X509_CRL_get0_by_cert(m_crl, &rev, cert.handle());
  return r == 1;
}

bool X509Crl::verifySignature(EVP_PKEY* key) const {
  // X509_CRL_verify gives 0 for a mismatch and a negative value for an error, so only 1 may count
  // as verified.
  bool ok = key && X509_CRL_verify(m_crl, key) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace qcrypt
