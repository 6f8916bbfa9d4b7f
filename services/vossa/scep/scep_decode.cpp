// Reading a PKI message: the signed-data and its SCEP attributes, the
// signature, the envelope's recipient and the payload.
#include <limits.h>

#include <memory>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include "core/ostream.h"
#include "services/vossa/certs/cert_util.h"
#include "services/vossa/logs.h"
#include "services/vossa/scep/scep_attrs.h"
#include "services/vossa/scep/scep_message.h"
#include "services/vossa/scep/scep_payload.h"
#include "services/vossa/scep/scep_verify.h"

namespace vossa {

namespace {

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

PKCS7* parsePkcs7(const unsigned char* der, size_t len) {
  if (len == 0 || len >= INT_MAX) return nullptr;
  const unsigned char* p = der;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, long(len));
  return p7;
}

// The fail info a decryption error stands for: the first queued error
// that names a cipher, recipient or key fault decides.
int decryptFailure() {
  // Stays the answer when no queued error is more specific, including when the queue is empty.
  int code = SCEP_BAD_MESSAGE_CHECK;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    // Goes on reading after a code is found, so the error queue is empty on return.
    if (code != SCEP_BAD_MESSAGE_CHECK) continue;
    int lib = ERR_GET_LIB(e);
    int reason = ERR_GET_REASON(e);
    if ((lib == ERR_LIB_PKCS7 && reason == PKCS7_R_UNSUPPORTED_CIPHER_TYPE) ||
        (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT)) {
      code = SCEP_BAD_ALG;
    } else if (lib == ERR_LIB_PKCS7 && (reason == PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE ||
                                        reason == PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE)) {
      code = SCEP_BAD_CERT_ID;
    }
  }
  return code;
}

}  // namespace

// Returns -1 on success and a fail info code otherwise, like the other decoding steps. A missing
// nonce is no error here: the two flags report it, and decode() decides once the signature has
// been checked.
int PkiMessage::readAttributes(PKCS7_SIGNER_INFO* si, bool& sender, bool& recipient) {
  string why;
  if (!getNumber(si, SCEP_MESSAGE_TYPE, messageType, why) || !getPrintable(si, SCEP_TRANSACTION_ID, transactionId, why) ||
      transactionId.empty()) {
    return fail("required signerInfo field missing");
  }
  // Requests carry no status that is read here, so they count as success and decode() goes on to
  // their envelope; a certRep must state its own.
  status = SCEP_SUCCESS;
  if (messageType == SCEP_CERT_REP && !getNumber(si, SCEP_PKI_STATUS, status, why)) return fail("status missing");
  // Fail info is optional, and an unreadable value is treated like an absent one.
  if (!getNumber(si, SCEP_FAIL_INFO, failInfo, why)) failInfo = SCEP_NO_FAIL;
  sender = getOctets(si, SCEP_SENDER_NONCE, senderNonce, why);
  recipient = getOctets(si, SCEP_RECIPIENT_NONCE, recipientNonce, why);
  return -1;
}

// Looks at the first recipient alone, so decode() must have made sure there is one. Issuer and
// serial number together identify the certificate, and the matching candidate becomes the peer
// that decrypt() uses.
int PkiMessage::pickRecipient(PKCS7* env) {
  PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(env->d.enveloped->recipientinfo, 0);
  PKCS7_ISSUER_AND_SERIAL* is = ri->issuer_and_serial;
  for (size_t i = 0; i < mCandidates.size(); ++i) {
    X509* c = mCandidates[i].cert;
    if (X509_NAME_cmp(X509_get_issuer_name(c), is->issuer) == 0 &&
        ASN1_INTEGER_cmp(X509_get0_serialNumber(c), is->serial) == 0) {
      setPeer(mCandidates[i].key, c);
      break;
    }
  }
  // setPeer() has taken its own references by now, so dropping the candidates leaves the chosen
  // pair alive.
  clearCandidates();
  debugLog() << "recipient: issuer: " << name2str(is->issuer) << endl;
  // Tests the peer key and not the match, so a key given earlier through setPeer() also serves
  // when there are no candidates.
  if (!mPeerKey) return fail("no recipient matches");
  return -1;
}

int PkiMessage::decrypt(PKCS7* env, vector<unsigned char>& out) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return fail("out of memory");
  // decryptFailure() reads the whole queue, so errors from earlier calls must not be left in it.
  ERR_clear_error();
  int ok = PKCS7_decrypt(env, mPeerKey, mPeerCert, bio, PKCS7_BINARY);
  if (ok != 1) {
    BIO_free(bio);
    int code = decryptFailure();
    if (code == SCEP_BAD_ALG) return fail("content decode failed: bad cipher algo or wrong key", code);
    if (code == SCEP_BAD_CERT_ID) return fail("content decode failed: peer uses wrong certificate or key", code);
    return fail("content decode failed");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has to be copied before that is freed. An empty plaintext
  // gives an empty vector, which readPayload() then judges.
  out = n > 0 ? vector<unsigned char>(data, data + n) : vector<unsigned char>();
  BIO_free(bio);
  return -1;
}

// Interprets the decrypted bytes by message type and fills the matching members. Types without a
// case are accepted with their payload unread.
int PkiMessage::readPayload(const vector<unsigned char>& content) {
  switch (messageType) {
    case SCEP_CERT_REP:
      return decodeCertsOnly(content.data(), content.size());
    case SCEP_PKCS_REQ: {
      const unsigned char* p = content.data();
      X509_REQ* req = content.empty() || content.size() >= INT_MAX ? nullptr : d2i_X509_REQ(nullptr, &p, long(content.size()));
      // d2i_X509_REQ moves p past what it parsed, so this also refuses a request followed by extra
      // bytes.
      if (!req || p != content.data() + content.size()) {
        X509_REQ_free(req);
        return fail("pkcs req decode failed");
      }
      X509_REQ_free(mRequest);
      // Owned by the message from here on, which is why the failing checks below return without
      // freeing it.
      mRequest = req;
      // Version 1 of PKCS#10 is encoded as 0.
      if (X509_REQ_get_version(req) != 0) return fail("pkcs req has wrong version");
      if (X509_NAME_entry_count(X509_REQ_get_subject_name(req)) == 0) return fail("pkcs req has no subject name");
      EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
      if (!pub) return fail("pkcs req has no pub key");
      // The request is signed with the key it asks to have certified, so this shows that the
      // requester holds the private half.
      if (X509_REQ_verify(req, pub) != 1) return fail("pkcs req bad signature");
      return -1;
    }
    case SCEP_GET_CERT_INITIAL: {
      X509_NAME* a = nullptr;
      X509_NAME* b = nullptr;
      if (!decodeIssuerSubject(content, &a, &b)) return fail("issuer_subject decode failed");
      issuer.assign(a);
      subject.assign(b);
      X509_NAME_free(a);
      X509_NAME_free(b);
      return -1;
    }
    case SCEP_GET_CERT: {
      X509_NAME* a = nullptr;
      ASN1_INTEGER* serial = nullptr;
      if (!decodeIssuerSerial(content, &a, &serial)) return fail("issuer_serial decode failed");
      issuer.assign(a);
      X509_NAME_free(a);
      ASN1_INTEGER_free(mSerial);
      // The message takes over the decoded serial number and frees it in its destructor.
      mSerial = serial;
      return -1;
    }
    default:
      return -1;
  }
}

// Runs from the outside in: signed-data, attributes, signature, envelope, payload. It returns -1
// on success, otherwise a fail info code with the reason in mError. Members read before a failure
// keep their new values.
int PkiMessage::decode(const unsigned char* der, size_t len) {
  mError = "";
  ERR_clear_error();
  std::unique_ptr<PKCS7, Pkcs7Free> p7(parsePkcs7(der, len));
  if (!p7) return fail("pki decode failed");
  if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign) return fail("wrong msg PKCS7 type");
  if (ASN1_INTEGER_get(p7->d.sign->version) != 1) return fail("wrong msg PKCS7 version");
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
  if (!si) return fail("no signerInfo");
  bool sender = false;
  bool recipient = false;
  int r = readAttributes(si, sender, recipient);
  if (r != -1) return r;
  // A signer set beforehand is kept, so the message must verify against that certificate.
  // Otherwise the first signer certificate in the message is used, and the signature then proves
  // no more than possession of its key.
  if (!mSignerCert) {
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
    X509* first = sk_X509_value(signers, 0);
    if (first) setSigner(first, mSignerKey);
    // Frees the stack but not its certificates, which belong to p7; setSigner() holds its own
    // reference to the first.
    sk_X509_free(signers);
    ERR_clear_error();
    if (!mSignerCert) return fail("no signer certificate");
  }
  debugLog() << "signer: issuer: " << name2str(X509_get_issuer_name(mSignerCert))
             << " subject: " << name2str(X509_get_subject_name(mSignerCert)) << endl;
  string why;
  if (!verifySignerInfo(p7.get(), si, mSignerCert, why)) return fail(why);
  if (messageType == SCEP_GET_CRL) return fail("getCRL ignored, because CRL is provided by other means");
  if (!sender) return fail("sender nonce missing");
  if (messageType == SCEP_CERT_REP && !recipient) return fail("recipient nonce missing");
  dump("decoding");
  // Failure and pending replies have no envelope, so decoding ends well here and the caller must
  // look at status.
  if (status == SCEP_FAILURE || status == SCEP_PENDING) return -1;

  PKCS7* content = p7->d.sign->contents;
  if (!content || !PKCS7_type_is_data(content) || !content->d.data) return fail("no contents");
  const ASN1_OCTET_STRING* os = content->d.data;
  // The signed content is an octet string that itself holds the DER of the enveloped-data.
  std::unique_ptr<PKCS7, Pkcs7Free> env(parsePkcs7(ASN1_STRING_get0_data(os), size_t(ASN1_STRING_length(os))));
  if (!env) return fail("pkiMsg content parsing failed");
  if (!PKCS7_type_is_enveloped(env.get()) || !env->d.enveloped) return fail("wrong content PKCS7 type");
  if (ASN1_INTEGER_get(env->d.enveloped->version) != 0) return fail("wrong content PKCS7 version");
  if (sk_PKCS7_RECIP_INFO_num(env->d.enveloped->recipientinfo) <= 0) return fail("no recipients in PKCS7");
  r = pickRecipient(env.get());
  if (r != -1) return r;
  vector<unsigned char> inner;
  r = decrypt(env.get(), inner);
  if (r != -1) return r;
  r = readPayload(inner);
  if (r == -1) debugLog() << "content ok" << endl;
  return r;
}

}  // namespace vossa
