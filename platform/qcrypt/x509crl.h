// X.509 certificate revocation lists: parsed from DER, or built (version 2,
// CRL number, issuer, authority key identifier, update times, revoked
// entries) and then signed.
#pragma once

#include <stdint.h>

#include <openssl/types.h>

#include "platform/qcrypt/x509.h"

namespace qcrypt {

// The reason value of a revoked entry that carries no reasonCode extension.
// (Not CRL_REASON_NONE: <openssl/x509v3.h> defines that name as -1.)
enum { CRL_NO_REASON = 255 };

class X509Crl : public X509Base {
 public:
  // An empty version 2 CRL to build and sign.
  static RefPtr<X509Crl> create();
  // A CRL from its DER bytes (nothing may follow), or none.
  static RefPtr<X509Crl> parse(const unsigned char* der, size_t len);
  static RefPtr<X509Crl> parse(const vector<unsigned char>& der) { return parse(der.data(), der.size()); }
  // Wraps an OpenSSL CRL, taking a reference of its own; none for null.
  static RefPtr<X509Crl> fromHandle(X509_CRL* crl);

  X509_CRL* handle() const { return m_crl; }

  vector<unsigned char> serialize() const override;
  // Sorts the revoked entries and signs.
  bool signWith(EVP_PKEY* key, const EVP_MD* md) override;

  // Building. Each returns false when OpenSSL refuses the value.
  bool setIssuer(const DistinguishedName& name);
  bool setCrlNumber(uint64_t number);
  bool setAuthorityKeyId(const vector<unsigned char>& keyId);
  bool setThisUpdate(TimePoint t);
  bool setNextUpdate(TimePoint t);
  // A revoked entry: the serial as big-endian bytes of a non-negative
  // number, the revocation time and a reason code (CRL_NO_REASON: none).
  bool addRevoked(const vector<unsigned char>& serial, TimePoint when, int reason = CRL_NO_REASON);

  // Reading.
  DistinguishedName issuer() const;
  // The issuer Name's DER exactly as it stands in the CRL.
  vector<unsigned char> issuerDer() const;
  // The key id of the authorityKeyIdentifier; empty when absent.
  vector<unsigned char> authorityKeyId() const;
  // The signature value's bytes.
  vector<unsigned char> signatureValue() const;
  // The CRL number; 0 when absent or beyond 64 bits.
  uint64_t crlNumber() const;
  TimePoint thisUpdate() const;
  // 0 seconds when the CRL has no nextUpdate.
  TimePoint nextUpdate() const;
  bool hasNextUpdate() const;
  unsigned revokedCount() const;
  // Lists the certificate's serial (the issuer names must match too).
  bool isRevoked(const X509Certificate& cert) const;
  // The signature verifies with the key.
  bool verifySignature(EVP_PKEY* key) const;

 private:
  explicit X509Crl(X509_CRL* crl) : m_crl(crl) {}
  ~X509Crl() override;

  X509_CRL* m_crl;
};

}  // namespace qcrypt
