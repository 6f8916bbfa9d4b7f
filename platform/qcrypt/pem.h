// Reading certificates, CRLs and private keys from PEM text or DER bytes,
// and writing DER as a PEM block.
#pragma once

#include <openssl/types.h>

#include "core/string.h"
#include <memory>

#include "core/vector.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/x509.h"
#include "platform/qcrypt/x509crl.h"

namespace qcrypt {

// The first certificate of a file, PEM ("CERTIFICATE" block) or DER; none
// when the file is unreadable or holds no certificate.
RefPtr<X509Certificate> readCertFromFile(const string& path);
// The first CRL of a file, PEM ("X509 CRL" block) or DER.
RefPtr<X509Crl> readCrlFromFile(const string& path);
// A CRL from bytes: DER, or PEM text.
RefPtr<X509Crl> readCrl(const vector<unsigned char>& data);
// A certificate from bytes: DER, or the first block of PEM text.
RefPtr<X509Certificate> readCert(const vector<unsigned char>& data);

// Every "CERTIFICATE" block of a PEM text, in order; blocks of other types
// are skipped, and a block that does not parse ends the list.
CertificateList readCertChain(const string& text);

// The first private key of a PEM text (traditional "RSA PRIVATE KEY" / "EC
// PRIVATE KEY", PKCS#8 "PRIVATE KEY" or "ENCRYPTED PRIVATE KEY"), decrypted
// with the passphrase when it is encrypted. Null when there is none, the
// passphrase is wrong or an encrypted key asks for more than
// kMaxPbeIterations (refused before deriving anything); the caller frees
// the key. Never prompts.
EVP_PKEY* readPrivateKeyHandle(const string& text, const string& passphrase);
// The same as a library key.
inline std::unique_ptr<PrivateKey> readPrivateKey(const string& text, const string& passphrase) {
  EVP_PKEY* k = readPrivateKeyHandle(text, passphrase);
  return k ? privateKeyFromHandle(k) : std::unique_ptr<PrivateKey>();
}

// DER bytes as one PEM block of the given type ("CERTIFICATE", "X509 CRL").
string encodePemType(const vector<unsigned char>& der, const char* type);

}  // namespace qcrypt
