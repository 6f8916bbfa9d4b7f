// Construction, the held references, replies, the certificates-only form
// and the dump of a PKI message.
#include "services/vossa/scep/scep_message.h"

#include "core/ostream.h"
#include "platform/qcrypt/init.h"
#include "platform/qcrypt/rng.h"
#include "services/vossa/logs.h"
#include "services/vossa/scep/scep_attrs.h"
#include "services/vossa/scep/scep_payload.h"

namespace vossa {

namespace {

const char* typeName(int t) {
  switch (t) {
    case SCEP_CERT_REP: return "certRep";
    case SCEP_PKCS_REQ: return "PKCS#10 request";
    case SCEP_GET_CERT_INITIAL: return "getCertInitial";
    case SCEP_GET_CERT: return "getCert";
    case SCEP_GET_CRL: return "getCRL";
    default: return "unknown";
  }
}

const char* statusName(int s) {
  switch (s) {
    case SCEP_SUCCESS: return "success";
    case SCEP_FAILURE: return "failure";
    case SCEP_PENDING: return "pending";
    default: return "unknown";
  }
}

const char* failName(int f) {
  static const char* const names[] = {"badAlg", "badMessageCheck", "badRequest", "badTime", "badCertId"};
  // The range check guards the table: 4 gives "badCertId", while -1 or 5 gives "unknown".
  return f >= 0 && f <= 4 ? names[f] : "unknown";
}

void hexDump(ostream& os, const vector<unsigned char>& b) {
  static const char digits[] = "0123456789abcdef";
  // High half first, so the byte 0x3f prints as "3f".
  for (size_t i = 0; i < b.size(); ++i) os << digits[b[i] >> 4] << digits[b[i] & 15];
}

void replace(X509*& slot, X509* v) {
  // The new reference is taken before the old one is dropped, so putting the same object back
  // cannot free it. decode() relies on this when it passes mSignerKey to setSigner().
  if (v) X509_up_ref(v);
  X509_free(slot);
  slot = v;
}

void replace(EVP_PKEY*& slot, EVP_PKEY* v) {
  if (v) EVP_PKEY_up_ref(v);
  EVP_PKEY_free(slot);
  slot = v;
}

}  // namespace

// Signs with SHA-1 and encrypts with triple DES unless the other constructor chooses differently.
PkiMessage::PkiMessage() : PkiMessage(EVP_sha1(), EVP_des_ede3_cbc()) {}

PkiMessage::PkiMessage(const EVP_MD* digest, const EVP_CIPHER* cipher) : mDigest(digest), mCipher(cipher) {
  // libcrypto setup and the attribute NIDs have to be ready before a message is read or built.
  qcrypt::init();
  (void)scepNid(SCEP_MESSAGE_TYPE);
}

PkiMessage::~PkiMessage() {
  X509_free(mSignerCert);
  EVP_PKEY_free(mSignerKey);
  X509_free(mPeerCert);
  EVP_PKEY_free(mPeerKey);
  clearCandidates();
  X509_REQ_free(mRequest);
  ASN1_INTEGER_free(mSerial);
  // These two release the lists together with the reference held on each element.
  sk_X509_pop_free(mCerts, X509_free);
  sk_X509_CRL_pop_free(mCrls, X509_CRL_free);
}

void PkiMessage::setSigner(X509* cert, EVP_PKEY* key) {
  replace(mSignerCert, cert);
  replace(mSignerKey, key);
}

// Takes the key first and the certificate second, the reverse of setSigner(). Null for either
// clears that half.
void PkiMessage::setPeer(EVP_PKEY* key, X509* cert) {
  replace(mPeerKey, key);
  replace(mPeerCert, cert);
}

// A pair lacking its certificate or key is ignored, since pickRecipient() needs one to match and
// the other to decrypt.
void PkiMessage::addCandidate(X509* cert, EVP_PKEY* key) {
  if (!cert || !key) return;
  X509_up_ref(cert);
  EVP_PKEY_up_ref(key);
  mCandidates.push_back(Candidate{cert, key});
}

void PkiMessage::clearCandidates() {
  for (size_t i = 0; i < mCandidates.size(); ++i) {
    X509_free(mCandidates[i].cert);
    EVP_PKEY_free(mCandidates[i].key);
  }
  mCandidates.clear();
}

void PkiMessage::addCertificate(X509* cert) {
  if (!cert) return;
  if (!mCerts) mCerts = sk_X509_new_null();
  // The reference is taken once the push has succeeded, so a failed push leaves the count
  // unchanged and the certificate is left out silently.
  if (mCerts && sk_X509_push(mCerts, cert)) X509_up_ref(cert);
}

void PkiMessage::addCrl(X509_CRL* crl) {
  if (!crl) return;
  if (!mCrls) mCrls = sk_X509_CRL_new_null();
  if (mCrls && sk_X509_CRL_push(mCrls, crl)) X509_CRL_up_ref(crl);
}

void PkiMessage::setRequest(X509_REQ* req) {
  X509_REQ_free(mRequest);
  // Stores a copy, so the caller keeps ownership of its request.
  mRequest = req ? X509_REQ_dup(req) : nullptr;
}

void PkiMessage::setSerial(const ASN1_INTEGER* serial) {
  ASN1_INTEGER_free(mSerial);
  mSerial = serial ? ASN1_INTEGER_dup(serial) : nullptr;
}

// Swaps the roles of a decoded request: the pair that decrypted it signs the reply, and the
// certificate that signed it becomes the recipient of the envelope. The caller still has to add
// the certificates for a successful reply before encode().
bool PkiMessage::makeReply(const PkiMessage& request, int replyStatus, int replyFail) {
  setSigner(request.mPeerCert, request.mPeerKey);
  setPeer(request.mSignerKey, request.mSignerCert);
  // Sixteen new random bytes for this reply. On failure the signer and peer are already replaced,
  // but the message fields are not.
  if (!qcrypt::getDefaultRng().fill(senderNonce, 16)) return fail("no random bytes for the nonce") == -1;
  // Returning the requester's nonce and transaction id lets it match the reply to its request.
  recipientNonce = request.senderNonce;
  transactionId = request.transactionId;
  messageType = SCEP_CERT_REP;
  status = replyStatus;
  failInfo = replyFail;
  return true;
}

int PkiMessage::fail(const char* why, int code) {
  mError = why;
  debugLog() << why << endl;
  return code;
}

bool PkiMessage::encodeCertsOnly(vector<unsigned char>& out) const {
  return vossa::encodeCertsOnly(mCerts, mCrls, out);
}

// Serves both a bare PKCS#7 and the payload of a certRep. If certificates come back they replace
// the held ones and the CRL list stays; otherwise the CRL list is replaced. On failure both lists
// are kept.
int PkiMessage::decodeCertsOnly(const unsigned char* der, size_t len) {
  STACK_OF(X509)* certs = nullptr;
  STACK_OF(X509_CRL)* crls = nullptr;
  string why;
  if (!vossa::decodeCertsOnly(der, len, &certs, &crls, why)) return fail(why);
  if (certs) {
    sk_X509_pop_free(mCerts, X509_free);
    mCerts = certs;
    for (int i = 0; i < sk_X509_num(certs); ++i) quietLog() << "seen cert" << endl;
  } else {
    sk_X509_CRL_pop_free(mCrls, X509_CRL_free);
    mCrls = crls;
    // The count is -1 for a null list, so the loop then does nothing.
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) quietLog() << "seen crl" << endl;
  }
  return -1;
}

void PkiMessage::dump(const char* what) const {
  ostream& os = quietLog();
  os << what << " message type: " << typeName(messageType) << " (" << messageType << ")" << endl;
  // Success is the normal case and is not printed; likewise a fail info of -1 below.
  if (status != 0) os << "status: " << statusName(status) << " (" << status << ")" << endl;
  if (failInfo != -1) os << "fail: " << failName(failInfo) << " (" << failInfo << ")" << endl;
  os << "transaction: " << transactionId << endl;
  if (!senderNonce.empty()) {
    os << "sender nonce: ";
    hexDump(os, senderNonce);
    os << endl;
  }
  if (!recipientNonce.empty()) {
    os << "recipient nonce: ";
    hexDump(os, recipientNonce);
    os << endl;
  }
}

}  // namespace vossa
