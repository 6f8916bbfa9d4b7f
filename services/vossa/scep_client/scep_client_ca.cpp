// The SCEP client's CA side: capabilities, the CA (and RA) certificates
// and their fingerprint.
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

namespace {

// Entry i stands for bit 1u << i of ScepCaps, so the order must follow that enum. The names are in
// capitals because onCaps raises each line before comparing.
const char* kCapNames[] = {"SHA-1", "SHA-256", "SHA-512", "DES3", "POSTPKIOPERATION", "RENEWAL", "GETNEXTCACERT",
                           "AES"};

}  // namespace

// Splits the body at newlines and compares whole lines without regard to case; unknown lines are
// ignored. "SHA-256" and "aes" on two lines give 0x2 | 0x80 = 0x82. Bits are only added, which
// works because state 0 cleared caps before sending.
bool ScepClient::onCaps(const string& body) {
  unsigned start = 0;
  while (start <= body.size()) {
    int nl = body.find('\n', start);
    unsigned end = nl < 0 ? body.size() : unsigned(nl);
    string line = body.substr(start, end - start);
    for (unsigned i = 0; i < line.size(); ++i)
      if (line[i] >= 'a' && line[i] <= 'z') line[i] = char(line[i] - 'a' + 'A');
    for (unsigned i = 0; i < 8; ++i)
      if (line == kCapNames[i]) caps |= 1u << i;
    if (nl < 0) break;
    start = end + 1;
  }
  debugLog() << "CA caps: " << zl::str("%x", caps) << endl;
  // Set even for an empty body: a reply without known capabilities still counts as contact, and
  // checkState would otherwise fetch the CA again.
  caps |= CAP_CONTACTED;
  return true;
}

bool ScepClient::updateFingerprint() {
  // Cleared first, so a missing CA, an unknown algorithm or a failed digest leaves it empty rather
  // than stale.
  caFingerprint.clear();
  if (!caCert) return false;
  const EVP_MD* md = fingerprintAlg == 1 ? EVP_md5() : fingerprintAlg == 2 ? EVP_sha1() : fingerprintAlg == 3 ? EVP_sha256() : nullptr;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!md || X509_digest(caCert, md, out, &n) != 1) return false;
  caFingerprint = hexText(out, n);
  return !caFingerprint.empty();
}

// Sorts a certificate list into the CA, RA signing and RA encryption slots. Returns -1 on failure,
// else a bit set: 1 for a new CA certificate, 2 for a new RA certificate, 4 for a new CA key.
int ScepClient::updateCaRa(STACK_OF(X509) * certs, X509** caSlot, X509** signSlot, X509** encSlot) {
  int bits = 0;
  X509* ca = nullptr;
  // Starts from the RA certificates already held, so a list without any keeps them, provided the
  // chosen CA issued them.
  X509* sign = *signSlot;
  X509* enc = *encSlot;
  vector<X509*> cas;
  // Walks backwards, so when several RA certificates fit a role, the one nearest the front of the
  // list is assigned last and wins.
  for (int i = sk_X509_num(certs) - 1; i >= 0; --i) {
    X509* x = sk_X509_value(certs, i);
    debugLog() << "got " << (isCa(x) ? "CA " : "") << "certificate: " << name2str(X509_get_subject_name(x)) << endl;
    if (isCa(x)) {
      cas.push_back(x);
      continue;
    }
    uint32_t ku = X509_get_key_usage(x);
    cout << "key usage: " << zl::str("%x", ku == UINT32_MAX ? 0u : ku) << endl;
    // UINT32_MAX means the certificate has no key usage extension and is therefore not restricted,
    // so it may fill both roles.
    if (ku == UINT32_MAX) ku = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
    if ((ku & KU_DIGITAL_SIGNATURE) && !sameCert(sign, x)) {
      infoLog() << "RA signing certificate updated" << endl;
      sign = x;
      bits |= 2;
    }
    if ((ku & KU_KEY_ENCIPHERMENT) && !sameCert(enc, x)) {
      infoLog() << "RA encryption certificate updated" << endl;
      enc = x;
      bits |= 2;
    }
  }
  // The CA certificate is the one that issued no other CA of the list.
  for (X509* c : cas) {
    // With a root and a sub CA in the list, the root issued the sub CA and is passed over, and the
    // sub CA is chosen.
    bool issuer = false;
    for (X509* o : cas)
      if (o != c && X509_check_issued(c, o) == X509_V_OK) issuer = true;
    if (!issuer || cas.size() == 1) {
      ca = c;
      break;
    }
  }
  if (!ca) {
    errorLog() << "CA certificate not found" << endl;
    return -1;
  }
  string why;
  // One certificate serving both roles is checked only once. On failure both RA slots are emptied,
  // but the CA slot is not touched.
  if ((sign && !checkIssuedBy(sign, ca, why)) || (enc && enc != sign && !checkIssuedBy(enc, ca, why))) {
    errorLog() << "RA certificate not valid: " << why << endl;
    freeCert(*signSlot);
    freeCert(*encSlot);
    return -1;
  }
  if (!sameCert(*caSlot, ca)) {
    bits |= 1;
    if (!*caSlot || !sameKey(*caSlot, ca)) bits |= 4;
  }
  setCert(*caSlot, ca);
  setCert(*signSlot, sign);
  setCert(*encSlot, enc);
  return bits;
}

bool ScepClient::onCaCert(const string& type, const string& body) {
  X509* old = caCert;
  // Holds a reference of its own, so the previous CA can be compared and put back after the slot
  // is overwritten. Each return below has to release it.
  if (old) X509_up_ref(old);
  bool changed = false, keyChanged = false, raChanged = false;
  if (type == "application/x-x509-ca-ra-cert") {
    debugLog() << "talking to RA" << endl;
    PkiMessage m;
    int rc = m.decodeCertsOnly(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // decodeCertsOnly reports success as -1; other values are errors.
    if (rc != -1) {
      errorLog() << "reply decode failed: " << rc << endl;
      X509_free(old);
      failJob(string());
      return false;
    }
    if (!m.certificates() || sk_X509_num(m.certificates()) == 0) {
      X509_free(old);
      failJob("no certs in reply");
      return false;
    }
    X509* ca = caCert;
    caCert = nullptr;  // compared below against the pinned fingerprint first
    // The slot is empty at this point, so the CA bits are always set on success. Only bit 2 is
    // used, and the CA is compared with old instead.
    int bits = updateCaRa(m.certificates(), &caCert, &raSign, &raEnc);
    if (bits < 0) {
      setCert(caCert, ca);
      X509_free(ca);
      X509_free(old);
      failJob(string());
      return false;
    }
    X509_free(ca);
    changed = !sameCert(old, caCert);
    keyChanged = !old || !sameKey(old, caCert);
    raChanged = (bits & 2) != 0;
  } else if (type == "application/x-x509-ca-cert") {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data());
    X509* x = d2i_X509(nullptr, &p, long(body.size()));
    if (!x) {
      X509_free(old);
      failJob("reply decode failed: not a certificate");
      return false;
    }
    // The flags are worked out before the slots change. A plain CA reply means there is no RA, so
    // RA certificates still held count as a change and are dropped.
    changed = !sameCert(caCert, x) || raSign || raEnc;
    keyChanged = !caCert || !sameKey(caCert, x);
    raChanged = raSign || raEnc;
    freeCert(raSign);
    freeCert(raEnc);
    setCert(caCert, x);
    X509_free(x);
  } else {
    X509_free(old);
    failJob("wrong content type: " + type);
    return false;
  }
  // Narrows the flag to the CA certificate itself; a change that concerns only the RA is handled
  // through raChanged.
  changed = changed && !sameCert(old, caCert);
  if (!pinnedFingerprint.empty()) {
    string fp = caFingerprint;
    updateFingerprint();
    // Checked on each successful fetch, even for an unchanged CA, so a newly set pin takes effect
    // too. On a mismatch the previous CA and its fingerprint are put back.
    if (caFingerprint != normalFingerprint(pinnedFingerprint)) {
      errorLog() << "CA certificate does not match the configured fingerprint: " << caFingerprint << endl;
      setCert(caCert, old);
      X509_free(old);
      caFingerprint = fp;
      if (!caCert) {
        freeCert(raSign);
        freeCert(raEnc);
      }
      failJob(string());
      return false;
    }
  }
  X509_free(old);
  if (changed) {
    infoLog() << "CA certificate updated" << (keyChanged ? "" : ", key unchanged") << endl;
    if (!updateFingerprint()) {
      failJob("no CA fingerprint");
      return false;
    }
    if (onSave) onSave();
    // A new CA key means the client certificate was not issued under it, so enrolment starts over.
    // With the same key it is kept. False stops onReply from advancing the job just started.
    if (keyChanged && (cert || key)) {
      startJob(ACT_FIRST_ENROLL, 0, false);
      return false;
    }
  } else if (raChanged) {
    if (onSave) onSave();
  } else {
    debugLog() << "no certs where updated" << endl;
  }
  if (caFingerprint.empty()) updateFingerprint();
  return true;
}

bool ScepClient::onNextCaCert(const string& type, const string& body) {
  if (type != "application/x-x509-next-ca-cert") {
    failJob("wrong content type: " + type);
    return false;
  }
  PkiMessage m;
  int rc = m.decodeCertsOnly(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  if (rc != -1 || !m.certificates() || sk_X509_num(m.certificates()) == 0) {
    failJob(rc != -1 ? "message decode failed" : "no certs in reply");
    return false;
  }
  X509* before = nextCaCert;
  // Keeps the old certificate alive for the comparison, since updateCaRa replaces the slot.
  if (before) X509_up_ref(before);
  int bits = updateCaRa(m.certificates(), &nextCaCert, &nextRaSign, &nextRaEnc);
  bool changed = bits > 0 && !sameCert(before, nextCaCert);
  X509_free(before);
  if (bits < 0) {
    failJob(string());
    return false;
  }
  if (changed) {
    infoLog() << "next CA certificate updated" << endl;
    // A next key and certificate obtained for the previous next CA do not fit the new one, so
    // checkRollover must request them again.
    killNextKeys();
    if (onSave) onSave();
  } else if (bits & 2) {
    if (onSave) onSave();
  } else {
    debugLog() << "no next certs where updated" << endl;
  }
  return true;
}

}  // namespace vossa
