// Building a PKI message: the payload, its envelope for the peer, and the
// signed-data with the SCEP attributes around it.
#include <limits.h>
#include <stdio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include "core/ostream.h"
#include "platform/qcrypt/init.h"
#include "services/vossa/logs.h"
#include "services/vossa/scep/scep_attrs.h"
#include "services/vossa/scep/scep_message.h"
#include "services/vossa/scep/scep_payload.h"

namespace vossa {

namespace {

string decimal(int v) {
  // The longest int, -2147483648, takes 11 characters and a terminator, so 16 bytes are enough.
  char buf[16];
  snprintf(buf, sizeof buf, "%d", v);
  return string(buf);
}

bool toVector(PKCS7* p7, vector<unsigned char>& out) {
  // A null pointer makes i2d_PKCS7 allocate the buffer, which is copied and then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7, &der);
  if (n <= 0 || !der) return false;
  out = vector<unsigned char>(der, der + n);
  OPENSSL_free(der);
  return true;
}

}  // namespace

// Produces the plaintext that envelope() encrypts. fail() gives a code other than -1, so comparing
// it with -1 records the reason and yields false in one expression.
bool PkiMessage::payload(vector<unsigned char>& out) {
  switch (messageType) {
    case SCEP_CERT_REP:
      if (!encodeCertsOnly(out)) return fail("certs-only encode failed") == -1;
      return true;
    case SCEP_PKCS_REQ: {
      if (!mRequest) return fail("request not set") == -1;
      unsigned char* der = nullptr;
      int n = i2d_X509_REQ(mRequest, &der);
      if (n <= 0 || !der) return fail("request encode failed") == -1;
      out = vector<unsigned char>(der, der + n);
      OPENSSL_free(der);
      return true;
    }
    case SCEP_GET_CERT_INITIAL:
      if (!encodeIssuerSubject(issuer.handle(), subject.handle(), out)) return fail("issuer_subject encode failed") == -1;
      return true;
    case SCEP_GET_CERT:
    case SCEP_GET_CRL:
      if (!encodeIssuerSerial(issuer.handle(), mSerial, out)) return fail("issuer_serial encode failed") == -1;
      return true;
    default:
      return fail("no payload for this message type") == -1;
  }
}

bool PkiMessage::envelope(const vector<unsigned char>& content, vector<unsigned char>& out) {
  if (!mPeerCert) return fail("no recipient certificate") == -1;
  if (content.size() >= INT_MAX) return fail("payload too large") == -1;
  STACK_OF(X509)* to = sk_X509_new_null();
  BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
  // Any failed step leaves p7 null, and the cleanup below accepts null. The push takes no
  // reference, so freeing the stack alone leaves mPeerCert untouched.
  PKCS7* p7 = to && in && sk_X509_push(to, mPeerCert) ? PKCS7_encrypt(to, in, mCipher, PKCS7_BINARY) : nullptr;
  bool ok = p7 && toVector(p7, out);
  PKCS7_free(p7);
  BIO_free(in);
  sk_X509_free(to);
  if (!ok) {
    qcrypt::printErrors(debugLog(), "envelope");
    return fail("unable to encode envelope") == -1;
  }
  return true;
}

bool PkiMessage::encode(vector<unsigned char>& out) {
  mError = "";
  ERR_clear_error();
  dump("encoding");
  if (!mSignerCert || !mSignerKey) return fail("no signer certificate or key") == -1;
  vector<unsigned char> content;
  // A failure or pending reply is signed with empty content, the form decode() expects when it
  // stops at these states.
  if (status != SCEP_FAILURE && status != SCEP_PENDING) {
    vector<unsigned char> inner;
    if (!payload(inner) || !envelope(inner, content)) return false;
  }
  PKCS7* p7 = PKCS7_new();
  PKCS7_SIGNER_INFO* si = nullptr;
  bool ok = p7 && PKCS7_set_type(p7, NID_pkcs7_signed) && PKCS7_add_certificate(p7, mSignerCert) &&
            (si = PKCS7_add_signature(p7, mSignerCert, mSignerKey, mDigest)) != nullptr;
  // All attributes must be in place before PKCS7_dataFinal, because the signature is made over
  // them.
  ok = ok && addPrintable(si, SCEP_TRANSACTION_ID, transactionId) &&
       addPrintable(si, SCEP_MESSAGE_TYPE, decimal(messageType)) && addPrintable(si, SCEP_PKI_STATUS, decimal(status));
  // Left out when there is no failure; the reader turns its absence back into SCEP_NO_FAIL.
  if (ok && failInfo != SCEP_NO_FAIL) ok = addPrintable(si, SCEP_FAIL_INFO, decimal(failInfo));
  // Once there are signed attributes, PKCS#7 also requires the content type among them.
  ok = ok && addOctets(si, SCEP_SENDER_NONCE, senderNonce) && addOctets(si, SCEP_RECIPIENT_NONCE, recipientNonce) &&
       PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
  if (!ok) {
    PKCS7_free(p7);
    qcrypt::printErrors(debugLog(), "signer info");
    return fail("unable to encode signer info") == -1;
  }
  // The content is plain data to the outer layer, even when its bytes are an encrypted envelope.
  ok = PKCS7_content_new(p7, NID_pkcs7_data) != 0;
  BIO* bio = ok ? PKCS7_dataInit(p7, nullptr) : nullptr;
  // PKCS7_dataFinal adds the digest of what was written and signs, so the content goes in first;
  // with empty content the write is skipped but the signature is still made.
  ok = bio && (content.empty() || BIO_write(bio, content.data(), int(content.size())) == int(content.size())) &&
       PKCS7_dataFinal(p7, bio) && toVector(p7, out);
  // PKCS7_dataInit returns a chain of BIOs, so the whole chain is freed.
  BIO_free_all(bio);
  PKCS7_free(p7);
  if (!ok) {
    qcrypt::printErrors(debugLog(), "content info");
    return fail("unable to encode content info") == -1;
  }
  return true;
}

}  // namespace vossa
