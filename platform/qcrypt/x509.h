// X.509 certificates. Every object wraps its OpenSSL handle and hands it out,
// because callers mix this interface with direct OpenSSL calls.
#pragma once

#include <stdint.h>

#include <openssl/types.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/refptr.h"
#include "platform/qcrypt/timepoint.h"
#include "platform/qcrypt/x509name.h"

namespace qcrypt {

// What certificates and CRLs share: a DER form and a signature made with a
// private key.
class X509Base : public RefCounted {
 public:
  // The DER encoding; empty when the object cannot be encoded.
  virtual vector<unsigned char> serialize() const = 0;
  // Signs the object with an OpenSSL key and digest (null for Ed25519).
  virtual bool signWith(EVP_PKEY* key, const EVP_MD* md) = 0;
  // Signs with a key and a digest choice; HASH_NONE signs the encoding
  // itself (Ed25519). The 36-byte MD5 and SHA-1 pair is refused.
  bool sign(EVP_PKEY* key, HashID hash);
  bool sign(const PrivateKey& key, HashID hash) { return sign(key.handle(), hash); }
};

// Key-usage report bits: the KeyUsage bit string's first byte as 0x80
// (digitalSignature) down to 0x01 (encipherOnly), decipherOnly as 0x8000,
// then the extended key usages.
enum : uint32_t {
  KU_DIGITAL_SIGNATURE = 0x80,
  KU_NON_REPUDIATION = 0x40,
  KU_KEY_ENCIPHERMENT = 0x20,
  KU_DATA_ENCIPHERMENT = 0x10,
  KU_KEY_AGREEMENT = 0x08,
  KU_KEY_CERT_SIGN = 0x04,
  KU_CRL_SIGN = 0x02,
  KU_ENCIPHER_ONLY = 0x01,
  KU_DECIPHER_ONLY = 0x8000,
  EKU_SERVER_AUTH = 0x10000,
  EKU_CLIENT_AUTH = 0x20000,
  EKU_CODE_SIGNING = 0x40000,
  EKU_EMAIL_PROTECTION = 0x80000,
  EKU_TIME_STAMPING = 0x100000,
  EKU_OCSP_SIGNING = 0x200000,
  EKU_DVCS = 0x400000,
};

class X509Certificate : public X509Base {
 public:
  // A certificate from its DER bytes (nothing may follow), or none.
  static RefPtr<X509Certificate> parse(const unsigned char* der, size_t len);
  static RefPtr<X509Certificate> parse(const vector<unsigned char>& der) {
    return parse(der.data(), der.size());
  }
  // Wraps an OpenSSL certificate, taking a reference of its own; none for null.
  static RefPtr<X509Certificate> fromHandle(X509* x);
  // A stand-in that carries only an issuer name and an authority key
  // identifier, for finding the issuer of something that is not a
  // certificate (a CRL) with the path builder.
  static RefPtr<X509Certificate> placeholder(const DistinguishedName& issuer,
                                             const vector<unsigned char>& authorityKeyId);

  X509* handle() const { return m_x; }

  vector<unsigned char> serialize() const override;
  bool signWith(EVP_PKEY* key, const EVP_MD* md) override;

  const DistinguishedName& subject() const { return m_subject; }
  const DistinguishedName& issuer() const { return m_issuer; }
  // The subject Name's DER exactly as it stands in the certificate.
  vector<unsigned char> subjectDer() const;
  vector<unsigned char> issuerDer() const;
  // Key identifiers; empty when the extension (or the key id in it) is absent.
  const vector<unsigned char>& subjectKeyId() const { return m_skid; }
  const vector<unsigned char>& authorityKeyId() const { return m_akid; }
  // The SubjectPublicKeyInfo DER (for parsePkcs8PublicKey); empty when absent.
  vector<unsigned char> publicKeyInfo() const;
  // The public key as OpenSSL holds it (owned by the certificate), or null.
  EVP_PKEY* publicKeyHandle() const;

  TimePoint notBefore() const { return m_notBefore; }
  TimePoint notAfter() const { return m_notAfter; }
  // basicConstraints with CA:TRUE.
  bool isCA() const;
  // The report bits above; 0 when the certificate has neither extension.
  uint32_t keyUsageReport() const;
  // True when the extended key usage lists the purpose, given as a short
  // name ("serverAuth"), a long name or a dotted OID.
  bool hasExtendedKeyUsage(const string& purpose) const;
  // The serial number as big-endian bytes of its two's-complement DER
  // content (so a leading zero byte stays).
  vector<unsigned char> serial() const;
  // Issued by itself: the names match and its own key verifies it.
  bool isSelfSigned() const;
  // Same DER as another certificate.
  bool sameAs(const X509Certificate& o) const;

 private:
  explicit X509Certificate(X509* x);
  ~X509Certificate() override;
  void readFields();

  X509* m_x;
  DistinguishedName m_subject;
  DistinguishedName m_issuer;
  vector<unsigned char> m_skid;
  vector<unsigned char> m_akid;
  TimePoint m_notBefore;
  TimePoint m_notAfter;
};

typedef vector<RefPtr<X509Certificate>> CertificateList;

}  // namespace qcrypt
