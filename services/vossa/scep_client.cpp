/*
 * Runs a SCEP client that fetches CA certificates, enrolls for a certificate and renews it. Work
 * is split into jobs, each a row of numbered states; the timer calls runJob, which performs states
 * until one has to wait for an HTTP reply. onReply hands the reply to the handler of the current
 * state, and success moves to the next state through the timer. Finished and failed jobs both lead
 * to a later check job, where checkState decides from the stored certificates and keys what to
 * start next. Everything shares one HTTP connection and one timer, so one job runs at a time.
 */
#include "services/vossa/scep_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/vossa/cert_maker.h"
#include "services/vossa/cert_util.h"
#include "services/vossa/keygen.h"
#include "services/vossa/logs.h"
#include "services/vossa/request_maker.h"
#include "services/vossa/scep_message.h"

namespace vossa {

namespace {

// Indexed by action and step, with rows in the order of kActionNames. A row ends at kStateDone;
// the zeros that fill up the rest are not reached. The renewal row has no polling state 6, so a
// pending answer ends that job, and checkState later resumes it because nextKey is still there
// without nextCert.
const unsigned kSequences[7][7] = {
    {8, kStateDone},          {0, 1, 8, kStateDone},          {0, 1, 2, kStateDone},
    {3, 4, 5, 6, kStateDone}, {0, 1, 3, 4, 5, 6, kStateDone}, {7, 5, kStateDone},
    {3, 4, 5, 6, kStateDone},
};

// Indexed by state number, so the order has to follow the states used in kSequences and runState.
const char* kStateNames[] = {"requesting-ca-capabilities", "requesting-ca-certificate",
                             "requesting-next-ca-certificate", "generating-key", "generating-certificate",
                             "requesting-certificate", "requesting-pending-certificate", "renewing",
                             "checking-state"};
// Indexed by error code minus 20: code 26 gives "requesting-certificate-failed".
const char* kErrorNames[] = {"error", "requesting-ca-capabilities-failed", "requesting-ca-certificate-failed",
                             "requesting-next-ca-certificate-failed", "generating-key-failed",
                             "generating-certificate-failed", "requesting-certificate-failed", "renewing-failed",
                             "request-timeout-reached"};
const char* kActionNames[] = {"check states", "update ca", "update next ca", "first enroll",
                              "new enroll", "renew", "ca rollover"};
// The position of a name is its bit in caps, so "RENEWAL" at index 5 sets 0x20, and the order must
// agree with the CAP_ constants. The names are in upper case because onCaps converts each line
// before comparing.
const char* kCapNames[] = {"SHA-1", "SHA-256", "SHA-512", "DES3", "POSTPKIOPERATION", "RENEWAL", "GETNEXTCACERT",
                           "AES"};

uint32_t now() { return uint32_t(time(nullptr)); }

void freeCert(X509*& x) {
  X509_free(x);
  x = nullptr;
}

void freeKey(EVP_PKEY*& k) {
  EVP_PKEY_free(k);
  k = nullptr;
}

// The new reference is taken before the old one is dropped, so passing the certificate already in
// the slot does no harm. The caller keeps its own reference; null empties the slot.
void setCert(X509*& slot, X509* x) {
  if (x) X509_up_ref(x);
  X509_free(slot);
  slot = x;
}

// Two missing certificates count as the same, a missing and a present one as different.
bool sameCert(X509* a, X509* b) { return a && b ? X509_cmp(a, b) == 0 : a == b; }

// A missing key on either side gives false, even when both are missing.
bool sameKey(X509* a, X509* b) {
  EVP_PKEY* ka = a ? X509_get0_pubkey(a) : nullptr;
  EVP_PKEY* kb = b ? X509_get0_pubkey(b) : nullptr;
  return ka && kb && EVP_PKEY_eq(ka, kb) == 1;
}

// Compares the names only; the signature is not looked at.
bool selfSigned(X509* x) { return X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0; }

bool isCa(X509* x) { return X509_check_ca(x) != 0; }

string hexText(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  string s;
  for (unsigned i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Lower-case hex without separators.
string normalFingerprint(const string& in) {
  string out;
  for (unsigned i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == ':' || c == ' ') continue;
    out += (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

// Covers the base64 characters that have a meaning in a query: "a+b=" becomes "a%2bb%3d".
// Characters outside the list, such as a space or a percent sign, pass unchanged.
string scepPercentEncode(const string& in) {
  static const char* reserved = "!#$&'()*+,/:;=?@[]";
  string out;
  for (unsigned i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (strchr(reserved, c))
      out += zl::str("%%%02x", unsigned(static_cast<unsigned char>(c)));
    else
      out += c;
  }
  return out;
}

// SHA-1 is the fallback when the server has not announced SHA-256, just as scepCipher falls back
// to triple DES without AES.
const EVP_MD* scepDigest(uint32_t caps) { return (caps & CAP_SHA256) ? EVP_sha256() : EVP_sha1(); }

const EVP_CIPHER* scepCipher(uint32_t caps) { return (caps & CAP_AES) ? EVP_aes_128_cbc() : EVP_des_ede3_cbc(); }

const char* scepActionName(unsigned a) { return a < 7 ? kActionNames[a] : "unknown"; }

ScepClient::ScepClient(zl::Handler* owner) : owner_(owner), http_(owner) {
  timer_.setCallback([this] { runJob(); });
  http_.setResultCallback([this](const http::HttpResponse& r) { onReply(r); });
  http_.options().keepAlive = false;
  http_.options().bodyLimit = 1u << 20;
  http_.setTimeout(30000);
}

ScepClient::~ScepClient() {
  // Both callbacks hold `this`, so the sources that call them are stopped before the members they
  // use are freed.
  http_.cancel();
  timer_.stop();
  X509_REQ_free(request_);
  for (X509** x : {&caCert, &nextCaCert, &raSign, &raEnc, &cert, &nextCert}) freeCert(*x);
  freeKey(key);
  freeKey(nextKey);
}

string ScepClient::statusText() const {
  // An error takes precedence over the state, so a failure stays visible while the check job waits
  // for its turn.
  if (error != kErrorNone) return error >= 20 && error <= 28 ? kErrorNames[error - 20] : "unknown-error";
  if (state == kStateDone || state == kStateIdle) return "idle";
  return state <= 8 ? kStateNames[state] : "unknown-state";
}

void ScepClient::killCurrentKeys() {
  cout << "kill current keys" << endl;
  freeKey(key);
  freeCert(cert);
}

void ScepClient::killNextKeys() {
  cout << "kill next keys" << endl;
  freeKey(nextKey);
  freeCert(nextCert);
}

// Replaces whatever job is current: the pending request is dropped, the steps start over and the
// timer runs the job after the delay. With `resume` the keys and the transaction id are kept, so
// an interrupted enrollment goes on with the key it already made.
void ScepClient::startJob(unsigned a, unsigned delaySeconds, bool resume) {
  (a == ACT_CHECK ? cout : debugLog()) << (resume ? "resuming" : "starting") << " job: " << scepActionName(a) << endl;
  X509_REQ_free(request_);
  request_ = nullptr;
  getMessage_.clear();
  http_.cancel();
  // A new enrollment or a renewal builds on an issued certificate and its key. This test has to
  // come before the keys are dropped below, as it looks at them.
  if ((a == ACT_NEW_ENROLL || a == ACT_RENEW) && (!cert || !key || selfSigned(cert))) {
    infoLog() << "certificate or key missing, doing first enroll.." << endl;
    a = ACT_FIRST_ENROLL;
  }
  action = a;
  state = kStateIdle;
  step = 0;
  // A check job leaves the error of the job before it in place; any other job clears it.
  if (a != ACT_CHECK) {
    error = kErrorNone;
    if (!resume) {
      if (a == ACT_FIRST_ENROLL) killCurrentKeys();
      if (a == ACT_FIRST_ENROLL || a == ACT_NEW_ENROLL || a == ACT_RENEW) killNextKeys();
      transactionId.clear();
      if (onSave) onSave();
    }
  }
  // Tells a runJob further up the call stack that action and step now belong to another job and
  // must not be advanced.
  restarted_ = true;
  // The timer counts hundredths of a second: a delay of 5 seconds gives 500.
  timer_.start(delaySeconds * 100);
}

// Requires a certificate that names caCert as its issuer and carries that CA's signature. The
// validity dates play no part.
bool ScepClient::enrolled() const {
  return cert && key && caCert && X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(caCert)) == 0 &&
         X509_verify(cert, X509_get0_pubkey(caCert)) == 1;
}

// Returns an empty string once a job has been started, otherwise the reason for refusing.
string ScepClient::renew() {
  if (busy()) return "Client is busy, cannot renew!";
  if (caps & CAP_RENEWAL) {
    startJob(ACT_RENEW, 0, false);
  } else {
    debugLog() << "Server does not support renew, starting new enrollemnt!" << endl;
    startJob(ACT_NEW_ENROLL, 0, false);
  }
  return string();
}

void ScepClient::runJob() {
  http_.cancel();
  // While this is set, failJob only records the error and leaves it to the end of this method to
  // schedule the check.
  running_ = true;
  restarted_ = false;
  bool waiting = false;
  while (!waiting) {
    unsigned s = kSequences[action][step];
    state = s;
    if (s == kStateDone) break;
    cout << "performing action " << action << ":" << step << " state:" << s << endl;
    // True means the state is finished and the next may follow at once. False means that a reply
    // or the timer will continue the job, that it failed, or that another job has replaced it.
    if (runState(s)) {
      if (restarted_ || error != kErrorNone) break;
      ++step;
    } else {
      waiting = true;
    }
    if (restarted_) break;
  }
  running_ = false;
  // A replaced job has already set the timer for its successor, so only a finished or failed one
  // schedules a check here.
  if (!restarted_ && (state == kStateDone || error != kErrorNone)) startJob(ACT_CHECK, recheckSeconds, false);
  if (onChanged) onChanged();
}

// The next state runs from the timer, after the reply callback has returned.
void ScepClient::nextState() {
  ++step;
  timer_.start(0);
}

// Derives the error code from the current state, so it has to be called before the state changes.
// An empty `why` is for callers that have already logged the reason.
void ScepClient::failJob(const string& why) {
  if (!why.empty()) debugLog() << why << endl;
  switch (state) {
    case 0: error = 21; break;
    case 1: error = 22; break;
    case 3: error = 24; break;
    case 4: error = 25; break;
    case 5:
    case 6: error = 26; break;
    case 7: error = 27; break;
    default: error = 20; break;
  }
  http_.cancel();
  if (onChanged) onChanged();
  errorLog() << "scep client failure: " << statusText() << endl;
  if (!running_) startJob(ACT_CHECK, recheckSeconds, false);
}

bool ScepClient::runState(unsigned s) {
  switch (s) {
    case 0:
      // onCaps only adds bits, so the old ones are cleared before asking again.
      caps = 0;
      send("GetCACaps", identity, nullptr);
      return false;
    case 1:
      send("GetCACert", identity, nullptr);
      return false;
    case 2:
      if (!(caps & CAP_NEXTCA)) return true;
      send("GetNextCACert", identity, nullptr);
      return false;
    case 3:
      return makeKey();
    case 4:
      return buildRequest();
    case 7:
      // A renewal keeps the current key. Both slots then point to the same key, each with its own
      // reference, and this equality is also how checkState recognizes an interrupted renewal.
      if (!nextKey && key) {
        EVP_PKEY_up_ref(key);
        nextKey = key;
      }
      return buildRequest();
    case 5:
    case 6:
      return sendPkiOperation();
    case 8:
      checkState();
      // False when checkState has started another job, since runJob must not advance that one.
      return !restarted_;
    default:
      return true;
  }
}

// `param` goes into the URL as given, so a caller encodes it first where needed. Failures are
// reported through failJob in here; callers just return false.
void ScepClient::send(const char* op, const string& param, const vector<unsigned char>* body) {
  string target = url + "?operation=" + op;
  if (!param.empty()) target += "&message=" + param;
  http::HttpRequest req;
  if (!req.uri.parse(target)) {
    failJob("bad URL: " + url);
    return;
  }
  req.headers.setHeader("User-Agent", "Belvanti/6.x SCEP");
  debugLog() << (body ? "doing POST request: " : "doing GET request: ") << op << endl;
  bool started;
  if (body) {
    req.headers.setHeader("Content-Type", "application/x-pki-message");
    string b;
    for (unsigned char c : *body) b += char(c);
    started = http_.post(req, b);
  } else {
    started = http_.get(req);
  }
  if (!started) failJob("http connection busy");
}

void ScepClient::onReply(const http::HttpResponse& r) {
  timer_.stop();
  if (r.failed || r.status < 200 || r.status > 299) {
    failJob(r.failed ? "http connection failed: " + r.error : zl::str("http status %u", r.status));
    return;
  }
  string type = r.headers.getHeader("Content-Type");
  // Only the capabilities reply may come without a content type.
  if (state != 0) {
    if (type.empty()) {
      failJob(r.body.empty() ? "no content" : "bad content type");
      return;
    }
  }
  bool ok = false;
  switch (state) {
    case 0:
      ok = onCaps(r.body);
      break;
    case 1:
      ok = onCaCert(type, r.body);
      break;
    case 2:
      ok = onNextCaCert(type, r.body);
      break;
    case 5:
    case 6:
    case 7:
      ok = onPkiReply(type, r.body);
      break;
    default:
      break;
  }
  // A handler that returns false has already called failJob, started another job or set the timer
  // for a poll.
  if (ok) nextState();
}

// Lines are matched as a whole and without regard to case; unknown ones are ignored.
// "Renewal\nAES" sets bits 5 and 7, which is 0xa0.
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
  // Set even when no capability was recognized; without it checkState would keep asking for the CA
  // data.
  caps |= CAP_CONTACTED;
  return true;
}

// Clears the old value first, so after a failure the fingerprint is empty and not out of date. The
// algorithm is 1 for MD5, 2 for SHA-1 and 3 for SHA-256; other numbers fail.
bool ScepClient::updateFingerprint() {
  caFingerprint.clear();
  if (!caCert) return false;
  const EVP_MD* md = fingerprintAlg == 1 ? EVP_md5() : fingerprintAlg == 2 ? EVP_sha1() : fingerprintAlg == 3 ? EVP_sha256() : nullptr;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!md || X509_digest(caCert, md, out, &n) != 1) return false;
  caFingerprint = hexText(out, n);
  return !caFingerprint.empty();
}

// Sorts a list into CA, RA signing and RA encryption certificates. Returns -1 on failure,
// otherwise a sum of bits: 1 for a changed CA certificate, 2 for a changed RA certificate, 4 for a
// changed CA key. A first reply with a CA and one RA certificate without key usage gives 7.
int ScepClient::updateCaRa(STACK_OF(X509) * certs, X509** caSlot, X509** signSlot, X509** encSlot) {
  int bits = 0;
  X509* ca = nullptr;
  // Starts from the certificates now in the slots, so those the list doesn't replace stay, and are
  // checked against the new CA further down.
  X509* sign = *signSlot;
  X509* enc = *encSlot;
  vector<X509*> cas;
  for (int i = sk_X509_num(certs) - 1; i >= 0; --i) {
    X509* x = sk_X509_value(certs, i);
    debugLog() << "got " << (isCa(x) ? "CA " : "") << "certificate: " << name2str(X509_get_subject_name(x)) << endl;
    if (isCa(x)) {
      cas.push_back(x);
      continue;
    }
    uint32_t ku = X509_get_key_usage(x);
    cout << "key usage: " << zl::str("%x", ku == UINT32_MAX ? 0u : ku) << endl;
    // Without a key usage extension the certificate serves for both signing and encryption.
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
    // With a root and a subordinate CA in the list, the root has issued the other one, so the
    // subordinate is chosen.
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
  // The slots are written only after the checks, and setCert takes references of its own because
  // the list belongs to the caller.
  setCert(*caSlot, ca);
  setCert(*signSlot, sign);
  setCert(*encSlot, enc);
  return bits;
}

bool ScepClient::onCaCert(const string& type, const string& body) {
  X509* old = caCert;
  // This reference keeps the former certificate alive for the comparisons below and for restoring
  // it; each way out has to free it.
  if (old) X509_up_ref(old);
  bool changed = false, keyChanged = false, raChanged = false;
  if (type == "application/x-x509-ca-ra-cert") {
    debugLog() << "talking to RA" << endl;
    PkiMessage m;
    int rc = m.decodeCertsOnly(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // Here -1 means success and other values name a failure.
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
    int bits = updateCaRa(m.certificates(), &caCert, &raSign, &raEnc);
    if (bits < 0) {
      setCert(caCert, ca);
      X509_free(ca);
      X509_free(old);
      failJob(string());
      return false;
    }
    X509_free(ca);
    // updateCaRa was given an empty slot and so reports the CA as new each time; the real change
    // is found by comparing with `old`.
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
    changed = !sameCert(caCert, x) || raSign || raEnc;
    keyChanged = !caCert || !sameKey(caCert, x);
    raChanged = raSign || raEnc;
    // A plain CA reply means that no RA is involved, so the CA certificate takes over signing and
    // encryption.
    freeCert(raSign);
    freeCert(raEnc);
    setCert(caCert, x);
    X509_free(x);
  } else {
    X509_free(old);
    failJob("wrong content type: " + type);
    return false;
  }
  // A reply that only removed RA certificates is not a CA change and is left to the raChanged
  // branch.
  changed = changed && !sameCert(old, caCert);
  if (!pinnedFingerprint.empty()) {
    string fp = caFingerprint;
    updateFingerprint();
    // The fingerprint is computed with fingerprintAlg, so the pinned value has to be of the same
    // algorithm; separators and case do not matter. On a mismatch the former certificate and its
    // fingerprint are put back.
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
    // A new CA key makes the present enrollment void, so everything starts again with a first
    // enroll. A CA certificate reissued for the same key leaves the client's own certificate in
    // place.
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
  // Held because updateCaRa may release the slot's reference before the comparison.
  if (before) X509_up_ref(before);
  int bits = updateCaRa(m.certificates(), &nextCaCert, &nextRaSign_, &nextRaEnc_);
  bool changed = bits > 0 && !sameCert(before, nextCaCert);
  X509_free(before);
  if (bits < 0) {
    failJob(string());
    return false;
  }
  if (changed) {
    infoLog() << "next CA certificate updated" << endl;
    // The next key and certificate were meant for the former next CA and are of no use with
    // another.
    killNextKeys();
    if (onSave) onSave();
  } else if (bits & 2) {
    if (onSave) onSave();
  } else {
    debugLog() << "no next certs where updated" << endl;
  }
  return true;
}

bool ScepClient::makeKey() {
  // A first enroll fills the current slot; other actions prepare the next key while the current
  // one stays in use.
  EVP_PKEY*& slot = action == ACT_FIRST_ENROLL ? key : nextKey;
  // An existing key is kept, which lets a resumed job go on with the same one.
  if (slot) return true;
  // A curve setting takes precedence over the key size.
  unsigned size = params.curve ? params.curve : params.keySize;
  debugLog() << "generating " << size << "bit key" << endl;
  slot = generateKey(size);
  if (!slot) {
    failJob("key generation failed");
    return false;
  }
  if (onSave) onSave();
  return true;
}

bool ScepClient::buildRequest() {
  // Only the two enrollments send a challenge password, with a random one standing in when none is
  // set.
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
  // The SCEP message has to be signed with some certificate, so a client without one makes a
  // self-signed certificate for the key being enrolled.
  if (!cert) {
    CertParams self = params;
    cert = createSelfSignedCert(self, string(), use, params.keyUsage);
    if (!cert) {
      failJob("self-signed certificate failed");
      return false;
    }
  }
  CertParams p = params;
  p.challengePassword = challenge;
  X509_REQ_free(request_);
  request_ = createRequest(p, use);
  if (!request_) {
    failJob("request failed");
    return false;
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(request_, &der);
  const EVP_MD* md = fingerprintAlg == 1 ? EVP_md5() : fingerprintAlg == 2 ? EVP_sha1() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (len <= 0 || EVP_Digest(der, size_t(len), out, &n, md, nullptr) != 1) {
    OPENSSL_free(der);
    failJob("request fingerprint failed");
    return false;
  }
  OPENSSL_free(der);
  // The transaction id is the hex digest of the encoded request. onPkiReply accepts only replies
  // that carry the same id.
  transactionId = hexText(out, n);
  if (onSave) onSave();
  return true;
}

bool ScepClient::sendPkiOperation() {
  // Without POST a poll repeats the same message, so senderNonce_ must stay as it is for the reply
  // to match.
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
  if (!signKey || !cert || !request_) {
    cout << "no key or cert" << endl;
    failJob(string());
    return false;
  }
  // The request is encrypted for the RA when there is one, otherwise for the CA itself; a rollover
  // uses the next generation of both.
  X509* enc = rollover ? (nextRaEnc_ ? nextRaEnc_ : ca) : (raEnc ? raEnc : ca);
  PkiMessage m(scepDigest(caps), scepCipher(caps));
  senderNonce_.clear();
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    failJob("no random bytes");
    return false;
  }
  for (unsigned char b : nonce) senderNonce_.push_back(b);
  m.senderNonce = senderNonce_;
  // A renewal signs with the certificate it renews, with the key it holds.
  m.setSigner(cert, action == ACT_RENEW && !selfSigned(cert) ? key : signKey);
  m.setPeer(nullptr, enc);
  m.transactionId = transactionId;
  // State 5 sends the request itself. State 6 asks for the outcome with names and the transaction
  // id only.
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
  if (caps & CAP_POST) {
    send("PKIOperation", identity, &der);
  } else {
    // Base64 contains characters that have a meaning in a URL, hence the escaping. The text is
    // kept so that a poll can send it again.
    getMessage_ = scepPercentEncode(zl::base64Encode(der));
    send("PKIOperation", getMessage_, nullptr);
  }
  return false;
}

bool ScepClient::onPkiReply(const string& type, const string& body) {
  if (type != "application/x-pki-message") {
    failJob("wrong content type: " + type);
    return false;
  }
  bool rollover = action == ACT_ROLLOVER;
  X509* ca = rollover ? nextCaCert : caCert;
  X509* signer = rollover ? (nextRaSign_ ? nextRaSign_ : ca) : (raSign ? raSign : ca);
  PkiMessage m;
  m.setSigner(signer, nullptr);
  // Two keys may be able to open the reply: the one being enrolled and, outside a first enroll,
  // the current one.
  m.addCandidate(cert, action == ACT_FIRST_ENROLL ? key : nextKey);
  if (key && action != ACT_FIRST_ENROLL) m.addCandidate(cert, key);
  int rc = m.decode(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  if (rc != -1) {
    errorLog() << "reply decode failed: " << rc << " " << m.error() << endl;
    failJob(string());
    return false;
  }
  // The id and the nonce tie the reply to the request just sent, so both are compared before its
  // status is used.
  if (m.transactionId != transactionId) {
    failJob("transaction ID mismatch");
    return false;
  }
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
    // The first pending answer moves on to state 6, which builds a polling message of its own, so
    // the stored request is dropped.
    if (state == 5) {
      getMessage_.clear();
      return true;
    }
    if (caps & CAP_POST) getMessage_.clear();
    // The step is not advanced, so the timer runs state 6 again. With POST the message is built
    // anew, with a fresh nonce.
    timer_.start(pollSeconds * 100);
    return false;
  }
  if (m.status == SCEP_FAILURE) {
    static const char* fails[] = {"badAlg", "badMessageCheck", "badRequest", "badTime", "badCertId"};
    failJob(string("request failed: ") + (m.failInfo >= 0 && m.failInfo <= 4 ? fails[m.failInfo] : "unknown"));
    return false;
  }
  if (m.status != SCEP_SUCCESS) return true;
  if (!m.certificates() || sk_X509_num(m.certificates()) == 0) {
    failJob("no certs in reply");
    return false;
  }
  // The last certificate of the list is taken. It belongs to the message, and setCert adds a
  // reference before the message is destroyed.
  X509* got = sk_X509_value(m.certificates(), sk_X509_num(m.certificates()) - 1);
  string why;
  if (!checkIssuedBy(got, ca, why)) {
    errorLog() << "recieved bad certificate: " << why << endl;
    failJob(string());
    return false;
  }
  if (rollover) {
    // The rollover certificate is put aside; the current key and certificate remain in use.
    setCert(nextCert, got);
  } else {
    if (action == ACT_NEW_ENROLL || action == ACT_RENEW) {
      // After a new enrollment the next key moves into the current slot. In a renewal both slots
      // hold the same key, so only the extra reference is released below.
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
  challenge.clear();
  getMessage_.clear();
  if (onSave) onSave();
  infoLog() << "certificate received: " << name2str(X509_get_subject_name(got)) << endl;
  state = kStateDone;
  startJob(ACT_CHECK, recheckSeconds, false);
  if (onChanged) onChanged();
  // The check job has just been scheduled, so returning true would make onReply advance its step.
  return false;
}

// The first condition that applies starts a job and ends the check, so the order matters: CA data,
// then the key, then the certificate, and only then its dates. When none applies, runJob repeats
// the check after recheckSeconds.
void ScepClient::checkState() {
  uint32_t t = now();
  if (!caCert) {
    debugLog() << "no CA certificate" << endl;
    startJob(ACT_UPDATE_CA, 0, false);
    return;
  }
  if (!(caps & CAP_CONTACTED)) {
    debugLog() << "CA not contacted" << endl;
    startJob(ACT_UPDATE_CA, 0, false);
    return;
  }
  if (!key) {
    debugLog() << "no private key stored" << endl;
    startJob(ACT_FIRST_ENROLL, 0, false);
    return;
  }
  if (!cert || selfSigned(cert)) {
    debugLog() << "no certificate stored or self-signed" << endl;
    // Resuming keeps the existing key; without it startJob would throw the key away and a new one
    // would be made.
    startJob(ACT_FIRST_ENROLL, 0, true);
    return;
  }
  uint32_t notBefore = asn12time(X509_get0_notBefore(cert));
  uint32_t notAfter = asn12time(X509_get0_notAfter(cert));
  if (autoRenewal && t >= notAfter) {
    infoLog() << "current certificate expired - too old" << endl;
    startJob(ACT_FIRST_ENROLL, 0, false);
    return;
  }
  if (nextKey && !nextCert) {
    infoLog() << "renew or enrollment in progress, resuming" << endl;
    // A renewal shares its key with the current slot, while a new enrollment has a different one.
    startJob((caps & CAP_RENEWAL) && nextKey == key ? ACT_RENEW : ACT_NEW_ENROLL, 0, true);
    return;
  }
  // The integer quotient has to reach 4, so time passed must be at least four times the time left.
  // Of 100 days, day 79 gives 79/21 = 3 and waits, and day 80 gives 80/20 = 4 and renews. Testing
  // t < notAfter first also rules out a division by zero.
  if (autoRenewal && t < notAfter && t >= notBefore && (t - notBefore) / (notAfter - t) > 3) {
    infoLog() << "more than 3/4 of certificate validity passed, renewing" << endl;
    startJob((caps & CAP_RENEWAL) ? ACT_RENEW : ACT_NEW_ENROLL, 0, false);
  }
}

}  // namespace vossa

namespace vossa {

// Writes one name per line without a final line break, in a form that onCaps can read back.
// CAP_CONTACTED is not in the table and so does not appear in the text.
string scepCapsText(uint32_t caps) {
  static const struct {
    uint32_t bit;
    const char* name;
  } order[] = {{CAP_SHA1, "SHA-1"},     {CAP_SHA256, "SHA-256"}, {CAP_SHA512, "SHA-512"},
               {CAP_DES3, "DES3"},      {CAP_AES, "AES"},        {CAP_RENEWAL, "Renewal"},
               {CAP_POST, "POSTPKIOperation"}, {CAP_NEXTCA, "GetNextCACert"}};
  string out;
  for (const auto& o : order)
    if (caps & o.bit) out += string(out.empty() ? "" : "\n") + o.name;
  return out;
}

}  // namespace vossa
