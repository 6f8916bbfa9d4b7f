// PKCS#7 (and CMS) containers read for the certificates they carry.
#pragma once

#include "core/vector.h"
#include "platform/qcrypt/x509.h"

namespace qcrypt {

// EnvelopedData. A PKCS#7 envelope carries no certificates; a CMS one may
// carry some in its originatorInfo, and those are the certificates here.
class PKCS7EnvelopedData : public RefCounted {
 public:
  // DER of a ContentInfo whose content is enveloped data, or none.
  static RefPtr<PKCS7EnvelopedData> parse(const vector<unsigned char>& der);
  const CertificateList& certificates() const { return mCerts; }

 private:
  CertificateList mCerts;
};

// SignedData, such as a degenerate certificate bundle (.p7b) or a signed
// message: its certificates field.
class PKCS7SignedData : public RefCounted {
 public:
  static RefPtr<PKCS7SignedData> parse(const vector<unsigned char>& der);
  const CertificateList& certificates() const { return mCerts; }

 private:
  CertificateList mCerts;
};

}  // namespace qcrypt
