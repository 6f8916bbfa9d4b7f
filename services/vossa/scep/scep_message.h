// SCEP PKI messages: a PKCS#7 signed-data whose signed attributes carry the
// SCEP fields and whose content is a PKCS#7 enveloped-data holding the
// operation's payload; and the certificates-only PKCS#7 of replies.
//
// Certificates, keys, the request and the lists are libcrypto objects held
// with a reference of the message's own, released when it is destroyed.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/x509name.h"

namespace vossa {

enum ScepMessageType {
  SCEP_CERT_REP = 3,
  SCEP_PKCS_REQ = 19,
  SCEP_GET_CERT_INITIAL = 20,
  SCEP_GET_CERT = 21,
  SCEP_GET_CRL = 22,
};
enum ScepStatus { SCEP_SUCCESS = 0, SCEP_FAILURE = 2, SCEP_PENDING = 3 };
enum ScepFailInfo {
  SCEP_NO_FAIL = -1,
  SCEP_BAD_ALG = 0,
  SCEP_BAD_MESSAGE_CHECK = 1,
  SCEP_BAD_REQUEST = 2,
  SCEP_BAD_TIME = 3,
  SCEP_BAD_CERT_ID = 4,
};

class PkiMessage {
 public:
  // SHA-1 and DES-EDE3-CBC.
  PkiMessage();
  PkiMessage(const EVP_MD* digest, const EVP_CIPHER* cipher);
  ~PkiMessage();
  PkiMessage(const PkiMessage&) = delete;
  PkiMessage& operator=(const PkiMessage&) = delete;

  // The local identity that signs; for decoding, the expected signer (the
  // key may be null).
  void setSigner(X509* cert, EVP_PKEY* key);
  // The certificate to encrypt to; for decoding, the key and certificate
  // that decrypt.
  void setPeer(EVP_PKEY* key, X509* cert);
  // A (certificate, key) pair the decoder may pick by the envelope's
  // recipient.
  void addCandidate(X509* cert, EVP_PKEY* key);
  void addCertificate(X509* cert);
  void addCrl(X509_CRL* crl);
  // Keeps a copy of the request.
  void setRequest(X509_REQ* req);
  void setSerial(const ASN1_INTEGER* serial);

  // Makes this new message the reply to a decoded request: signed by the
  // request's recipient, encrypted to its signer, fresh sender nonce, the
  // request's nonce and transaction, type CertRep.
  bool makeReply(const PkiMessage& request, int status, int failInfo);

  bool encode(vector<unsigned char>& out);
  // -1 when the message was accepted, otherwise the fail info to report:
  // badMessageCheck for malformed or unverifiable messages, badAlg for an
  // unusable cipher, badCertId for an envelope made for another
  // certificate or key. error() then says why.
  int decode(const unsigned char* der, size_t len);
  int decode(const vector<unsigned char>& der) { return decode(der.data(), der.size()); }

  bool encodeCertsOnly(vector<unsigned char>& out) const;
  int decodeCertsOnly(const unsigned char* der, size_t len);

  // Writes the fields to the certificate manager's packet log.
  void dump(const char* what) const;

  int messageType = 0;
  int status = SCEP_SUCCESS;
  int failInfo = SCEP_NO_FAIL;
  string transactionId;
  vector<unsigned char> senderNonce;
  vector<unsigned char> recipientNonce;
  qcrypt::DistinguishedName issuer;
  qcrypt::DistinguishedName subject;

  X509* signerCert() const { return mSignerCert; }
  EVP_PKEY* signerKey() const { return mSignerKey; }
  X509* peerCert() const { return mPeerCert; }
  EVP_PKEY* peerKey() const { return mPeerKey; }
  X509_REQ* request() const { return mRequest; }
  const ASN1_INTEGER* serial() const { return mSerial; }
  STACK_OF(X509) * certificates() const { return mCerts; }
  STACK_OF(X509_CRL) * crls() const { return mCrls; }
  // The reason of the last failed encode or decode.
  const string& error() const { return mError; }

 private:
  struct Candidate {
    X509* cert;
    EVP_PKEY* key;
  };
  int fail(const char* why, int code = SCEP_BAD_MESSAGE_CHECK);
  int fail(const string& why, int code = SCEP_BAD_MESSAGE_CHECK) { return fail(why.c_str(), code); }
  bool payload(vector<unsigned char>& out);
  bool envelope(const vector<unsigned char>& content, vector<unsigned char>& out);
  int readAttributes(PKCS7_SIGNER_INFO* si, bool& sender, bool& recipient);
  int pickRecipient(PKCS7* envelope);
  int decrypt(PKCS7* envelope, vector<unsigned char>& out);
  int readPayload(const vector<unsigned char>& content);
  void clearCandidates();

  const EVP_MD* mDigest;
  const EVP_CIPHER* mCipher;
  X509* mSignerCert = nullptr;
  EVP_PKEY* mSignerKey = nullptr;
  X509* mPeerCert = nullptr;
  EVP_PKEY* mPeerKey = nullptr;
  vector<Candidate> mCandidates;
  X509_REQ* mRequest = nullptr;
  ASN1_INTEGER* mSerial = nullptr;
  STACK_OF(X509)* mCerts = nullptr;
  STACK_OF(X509_CRL)* mCrls = nullptr;
  string mError;
};

}  // namespace vossa
