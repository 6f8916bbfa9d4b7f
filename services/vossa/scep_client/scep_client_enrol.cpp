// The SCEP client's enrolment: keys, the request, the PKI operation and
// the CA's answer to it.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/certs/cert_util.h"
#include "services/vossa/certs/keygen.h"
#include "services/vossa/logs.h"
#include "services/vossa/certs/request_maker.h"
#include "services/vossa/scep_client/scep_client.h"
#include "services/vossa/scep_client/scep_client_util.h"
#include "services/vossa/scep/scep_message.h"

namespace vossa {

using namespace scepclient;

// Works on the slot the action uses: key for a first enrolment, nextKey for any other. A key
// already in the slot is kept, so a repeated attempt goes on with the same one.
bool ScepClient::makeKey() {
  EVP_PKEY*& slot = action == ACT_FIRST_ENROLL ? key : nextKey;
  if (slot) return true;
  // A non-zero curve wins over keySize; generateKey gets the one number for either kind of key.
  unsigned size = params.curve ? params.curve : params.keySize;
  debugLog() << "generating " << size << "bit key" << endl;
  slot = generateKey(size);
  if (!slot) {
    failJob("key generation failed");
    return false;
  }
  // Saved before a request is built on the key, so the store entry already holds the key the
  // request will carry.
  if (onSave) onSave();
  return true;
}

// Builds the certificate request and derives the transaction id from it. sendPkiOperation needs
// request_, cert and transactionId as they are set here.
bool ScepClient::buildRequest() {
  // Only the two enrolment actions carry a challenge password. If none was configured, ten random
  // bytes in text form serve as one; if RAND_bytes fails, the challenge stays empty and the
  // request is still made.
  if (action != ACT_FIRST_ENROLL && action != ACT_NEW_ENROLL) {
    challenge.clear();
  } else if (challenge.empty()) {
    unsigned char raw[10];
    if (RAND_bytes(raw, sizeof raw) == 1) challenge = zl::hexdump(raw, sizeof raw, 32);
  }
  EVP_PKEY* use = action == ACT_FIRST_ENROLL ? key : nextKey;
  if (!use) {
    failJob("no key");
    return false;
  }
  // The message to the CA has to be signed with a certificate even before the CA has issued one,
  // so a self-signed one is made on the request's key.
  if (!cert) {
    CertParams self = params;
    cert = createSelfSignedCert(self, string(), use, params.keyUsage);
    if (!cert) {
      failJob("self-signed certificate failed");
      return false;
    }
  }
  // The challenge goes into a copy, so params itself stays without it.
  CertParams p = params;
  p.challengePassword = challenge;
  X509_REQ_free(request_);
  request_ = createRequest(p, use);
  if (!request_) {
    failJob("request failed");
    return false;
  }
  // With a null pointer, i2d_X509_REQ allocates the buffer itself, so both the failing and the
  // normal path must release it with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(request_, &der);
  // 1 selects MD5, 2 SHA-1 and any other value SHA-256.
  const EVP_MD* md = fingerprintAlg == 1 ? EVP_md5() : fingerprintAlg == 2 ? EVP_sha1() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (len <= 0 || EVP_Digest(der, size_t(len), out, &n, md, nullptr) != 1) {
    OPENSSL_free(der);
    failJob("request fingerprint failed");
    return false;
  }
  OPENSSL_free(der);
  // The id is the request's digest in hex: SHA-256 gives 32 bytes and so 64 characters. A
  // different request therefore gets a different id.
  transactionId = hexText(out, n);
  if (onSave) onSave();
  return true;
}

// Returns false on every path, whether a message went out or the job failed; the outcome of a sent
// message is handled in onPkiReply.
bool ScepClient::sendPkiOperation() {
  // A kept GET message is repeated unchanged. Its nonce is still in senderNonce_, so the check in
  // onPkiReply holds for the repeat too.
  if (!getMessage_.empty()) {
    send("PKIOperation", getMessage_, nullptr);
    return false;
  }
  bool rollover = action == ACT_ROLLOVER;
  X509* ca = rollover ? nextCaCert : caCert;
  if (!caCert) {
    cout << "no CA cert" << endl;
    failJob(string());
    return false;
  }
  if (rollover && !nextCaCert) {
    cout << "no next CA cert" << endl;
    failJob(string());
    return false;
  }
  EVP_PKEY* signKey = action == ACT_FIRST_ENROLL ? key : nextKey;
  if (!signKey || !key || !cert || !request_) {
    cout << "no key or cert" << endl;
    failJob(string());
    return false;
  }
  // An RA's encryption certificate is preferred and the CA's own is the fallback; a rollover
  // chooses from the next set.
  X509* enc = rollover ? (nextRaEnc ? nextRaEnc : ca) : (raEnc ? raEnc : ca);
  PkiMessage m(scepDigest(caps), scepCipher(caps));
  // Each newly encoded message gets a fresh nonce, kept in the member because the reply has to
  // return it.
  senderNonce_.clear();
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    failJob("no random bytes");
    return false;
  }
  for (unsigned char b : nonce) senderNonce_.push_back(b);
  m.senderNonce = senderNonce_;
  // Every message is signed with the entry's certificate and its key: a
  // renewal, new enrolment or rollover proves it holds the certificate it
  // has, whatever key the request is for.
  m.setSigner(cert, action == ACT_FIRST_ENROLL ? signKey : key);
  m.setPeer(nullptr, enc);
  m.transactionId = transactionId;
  // State 5 sends the request itself. Other states poll for its result under the same transaction
  // id, without the request in the message.
  if (state == 5) {
    m.messageType = SCEP_PKCS_REQ;
    m.setRequest(request_);
  } else {
    m.messageType = SCEP_GET_CERT_INITIAL;
    m.issuer.assign(X509_get_issuer_name(ca));
    m.subject.assign(X509_REQ_get_subject_name(request_));
  }
  vector<unsigned char> der;
  if (!m.encode(der)) {
    failJob("encoding PKIMessage failed");
    return false;
  }
  // POST carries the raw DER as its body. A GET puts the message in the URL, hence base64 and then
  // percent encoding, and keeps the text for repeats.
  if (caps & CAP_POST) {
    send("PKIOperation", identity, &der);
  } else {
    getMessage_ = scepPercentEncode(zl::base64Encode(der));
    send("PKIOperation", getMessage_, nullptr);
  }
  return false;
}

// Checks content type, decoding, transaction id, nonce and message type before it looks at the
// status. False covers both a failed job and a finished one; a pending answer to the request
// itself returns true.
bool ScepClient::onPkiReply(const string& type, const string& body) {
  if (type != "application/x-pki-message") {
    failJob("wrong content type: " + type);
    return false;
  }
  bool rollover = action == ACT_ROLLOVER;
  X509* ca = rollover ? nextCaCert : caCert;
  X509* signer = rollover ? (nextRaSign ? nextRaSign : ca) : (raSign ? raSign : ca);
  PkiMessage m;
  m.setSigner(signer, nullptr);
  // The reply is encrypted to the certificate that signed the request.
  m.addCandidate(cert, key);
  int rc = m.decode(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  // Here -1 is the success value of decode; anything else is an error code.
  if (rc != -1) {
    errorLog() << "reply decode failed: " << rc << " " << m.error() << endl;
    failJob(string());
    return false;
  }
  if (m.transactionId != transactionId) {
    failJob("transaction ID mismatch");
    return false;
  }
  // The sizes are compared first, so memcmp cannot read past the shorter nonce.
  if (m.recipientNonce.size() != senderNonce_.size() ||
      memcmp(m.recipientNonce.data(), senderNonce_.data(), senderNonce_.size()) != 0) {
    failJob("nonce mismatch");
    return false;
  }
  if (m.messageType != SCEP_CERT_REP) {
    failJob("wrong responce type");
    return false;
  }
  if (m.status == SCEP_PENDING) {
    debugLog() << "scep server status: pending" << endl;
    // The first pending answer drops the kept request, so the next message is encoded anew as a
    // poll. Later ones only restart the timer, and over GET the same poll text is sent again.
    if (state == 5) {
      getMessage_.clear();
      return true;
    }
    if (caps & CAP_POST) getMessage_.clear();
    timer_.start(pollSeconds * 100);
    return false;
  }
  if (m.status == SCEP_FAILURE) {
    static const char* fails[] = {"badAlg", "badMessageCheck", "badRequest", "badTime", "badCertId"};
    // failInfo indexes the table only from 0 to 4: 2 gives "badRequest", 5 gives "unknown".
    failJob(string("request failed: ") + (m.failInfo >= 0 && m.failInfo <= 4 ? fails[m.failInfo] : "unknown"));
    return false;
  }
  if (m.status != SCEP_SUCCESS) return true;
  if (!m.certificates() || sk_X509_num(m.certificates()) == 0) {
    failJob("no certs in reply");
    return false;
  }
  // Takes the last certificate, index 2 of three. The stack still owns it, which is why setCert
  // adds a reference.
  X509* got = sk_X509_value(m.certificates(), sk_X509_num(m.certificates()) - 1);
  string why;
  if (!checkIssuedBy(got, ca, why)) {
    errorLog() << "recieved bad certificate: " << why << endl;
    failJob(string());
    return false;
  }
  if (rollover) {
    setCert(nextCert, got);
  } else {
    // The new certificate belongs to nextKey, so that key moves into key before cert is replaced,
    // and onSave then stores a matching pair. A rollover result instead waits in nextCert beside
    // the current certificate.
    if (action == ACT_NEW_ENROLL || action == ACT_RENEW) {
      if (nextKey != key) {
        freeKey(key);
        key = nextKey;
        nextKey = nullptr;
      }
      freeKey(nextKey);
      freeCert(nextCert);
    }
    setCert(cert, got);
  }
  // Cleared before onSave, so the used challenge also leaves the store entry.
  challenge.clear();
  getMessage_.clear();
  if (onSave) onSave();
  infoLog() << "certificate received: " << name2str(X509_get_subject_name(got)) << endl;
  state = kStateDone;
  startJob(ACT_CHECK, recheckSeconds, false);
  if (onChanged) onChanged();
  return false;
}

}  // namespace vossa
