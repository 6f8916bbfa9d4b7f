/*
 * Runs the job loop of a SCEP client. startJob picks an action and arms the timer, the timer calls
 * runJob, and runJob walks that action's row of kSequences until a state has to wait. onReply
 * hands an HTTP reply to the handler for the current state, and nextState moves step on and
 * re-arms the timer. A finished or failed job schedules ACT_CHECK, whose checkState looks at the
 * certificates and keys held and picks the next action. The flags running_ and restarted_ keep a
 * job started from inside the loop from being overwritten by the one that is ending.
 */
#include "services/vossa/scep_client/scep_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/certs/cert_util.h"
#include "services/vossa/certs/keygen.h"
#include "services/vossa/logs.h"
#include "services/vossa/certs/request_maker.h"
#include "services/vossa/scep_client/scep_client_util.h"
#include "services/vossa/scep/scep_message.h"

namespace vossa {

using namespace scepclient;

namespace {

// Indexed by action, then by step. Each row has to end in kStateDone, because runJob stops there
// and does not check step against the row length. ACT_RENEW is row 5 and runs 7, then 5, so it
// never passes through key generation in state 3.
const unsigned kSequences[7][7] = {
    {8, kStateDone},          {0, 1, 8, kStateDone},          {0, 1, 2, kStateDone},
    {3, 4, 5, 6, kStateDone}, {0, 1, 3, 4, 5, 6, kStateDone}, {7, 5, kStateDone},
    {3, 4, 5, 6, kStateDone},
};

// Indexed by state 0 to 8, so the order must follow the state numbers used in kSequences.
const char* kStateNames[] = {"requesting-ca-capabilities", "requesting-ca-certificate",
                             "requesting-next-ca-certificate", "generating-key", "generating-certificate",
                             "requesting-certificate", "requesting-pending-certificate", "renewing",
                             "checking-state"};
// Indexed by error - 20: error 26 gives entry 6, "requesting-certificate-failed".
const char* kErrorNames[] = {"error", "requesting-ca-capabilities-failed", "requesting-ca-certificate-failed",
                             "requesting-next-ca-certificate-failed", "generating-key-failed",
                             "generating-certificate-failed", "requesting-certificate-failed", "renewing-failed",
                             "request-timeout-reached"};
const char* kActionNames[] = {"check states", "update ca", "update next ca", "first enroll",
                              "new enroll", "renew", "ca rollover"};

}  // namespace

string scepPercentEncode(const string& in) {
  static const char* reserved = "!#$&'()*+,/:;=?@[]";
  string out;
  for (unsigned i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A '+' is 0x2b and becomes "%2b". A NUL byte becomes "%00", because strchr also finds the
    // terminating zero of the list.
    if (strchr(reserved, c))
      out += zl::str("%%%02x", unsigned(static_cast<unsigned char>(c)));
    else
      out += c;
  }
  return out;
}

// Without CAP_SHA256 the result is SHA-1, even when the CA announced only SHA-512.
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
  // HTTP and the timer stop first, because their callbacks capture this and use the members freed
  // below.
  http_.cancel();
  timer_.stop();
  X509_REQ_free(request_);
  for (X509** x : {&caCert, &nextCaCert, &raSign, &raEnc, &nextRaSign, &nextRaEnc, &cert, &nextCert}) freeCert(*x);
  // After state 7 key and nextKey can point to the same object. Each holds its own reference, so
  // both have to be released.
  freeKey(key);
  freeKey(nextKey);
}

string ScepClient::statusText() const {
  // An error hides the state. As ACT_CHECK does not clear it, a failure stays visible while the
  // next check is waiting.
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

// Replaces whatever job is current and runs the new one from step 0 when the timer fires. With
// resume set, keys and transaction id survive so that an interrupted enrolment can go on; without
// it, the enrolment actions start from nothing.
void ScepClient::startJob(unsigned a, unsigned delaySeconds, bool resume) {
  (a == ACT_CHECK ? cout : debugLog()) << (resume ? "resuming" : "starting") << " job: " << scepActionName(a) << endl;
  X509_REQ_free(request_);
  request_ = nullptr;
  getMessage_.clear();
  http_.cancel();
  // Renewal and new enrolment need a key and a CA-issued certificate. Without them the action
  // becomes a first enrolment, which also discards the current key when resume is false.
  if ((a == ACT_NEW_ENROLL || a == ACT_RENEW) && (!cert || !key || selfSigned(cert))) {
    infoLog() << "certificate or key missing, doing first enroll.." << endl;
    a = ACT_FIRST_ENROLL;
  }
  action = a;
  state = kStateIdle;
  step = 0;
  if (a != ACT_CHECK) {
    error = kErrorNone;
    if (!resume) {
      if (a == ACT_FIRST_ENROLL) killCurrentKeys();
      // ACT_ROLLOVER is left out here; checkRollover starts it only while there is no nextCert.
      if (a == ACT_FIRST_ENROLL || a == ACT_NEW_ENROLL || a == ACT_RENEW) killNextKeys();
      transactionId.clear();
      if (onSave) onSave();
    }
  }
  // Tells a runJob further up the call stack that action, state and step now belong to a new job,
  // so it must leave its loop and not schedule a check over it.
  restarted_ = true;
  timer_.start(delaySeconds * 100);
}

bool ScepClient::checkRollover(uint32_t t) {
  bool expiring = false;
  // Looks for a CA or RA certificate that ends within 3600 seconds. The sum is done in 64 bits so
  // that it cannot wrap for a large t.
  for (X509* x : {caCert, raSign, raEnc})
    if (x && asn12time(X509_get0_notAfter(x)) < uint64_t(t) + 3600) expiring = true;
  // False lets checkState go on with its own expiry and renewal tests; every path below ends the
  // check.
  if (!expiring) return false;
  if (!nextCert) infoLog() << "CA/RA is about to expire or is expired!" << endl;
  if ((caps & CAP_NEXTCA) && nextCaCert) {
    if (!nextCert) {
      infoLog() << "requesting rollover certificate!" << endl;
      startJob(ACT_ROLLOVER, 0, false);
      return true;
    }
    // The certificate from the next CA waits until that CA is valid.
    if (t < asn12time(X509_get0_notBefore(nextCaCert))) return true;
    infoLog() << "certificate rollover!" << endl;
    switchToNext();
    return true;
  }
  debugLog() << "got no information on next CA!" << endl;
  startJob(ACT_UPDATE_NEXT_CA, 0, false);
  return true;
}

// Moves the pointers instead of copying them, so each reference changes owner and the next slots
// end up null. An empty next RA slot clears the current RA certificate as well.
void ScepClient::switchToNext() {
  killCurrentKeys();
  X509** slots[][2] = {{&caCert, &nextCaCert}, {&raSign, &nextRaSign}, {&raEnc, &nextRaEnc}, {&cert, &nextCert}};
  for (auto& s : slots) {
    X509_free(*s[0]);
    *s[0] = *s[1];
    *s[1] = nullptr;
  }
  key = nextKey;
  nextKey = nullptr;
  updateFingerprint();
  if (onSave) onSave();
}

bool ScepClient::cancelFailedRequest() {
  // Error 26 is what failJob sets for states 5 and 6. ACT_CHECK as the action means the failed job
  // has already ended and only its recheck is scheduled or running.
  if (action != ACT_CHECK || error != 26 || !nextKey || nextCert) return false;
  infoLog() << "canceling failing renew/new enroll to recheck certificates" << endl;
  killNextKeys();
  transactionId.clear();
  timer_.stop();
  http_.cancel();
  state = kStateIdle;
  step = 0;
  error = kErrorNone;
  if (onSave) onSave();
  if (onChanged) onChanged();
  return true;
}

// Compares the names first, then verifies the signature with the CA key. X509_verify can return a
// negative value on error, hence the comparison with 1. Validity dates are not looked at.
bool ScepClient::enrolled() const {
  return cert && key && caCert && X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(caCert)) == 0 &&
         X509_verify(cert, X509_get0_pubkey(caCert)) == 1;
}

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
  running_ = true;
  restarted_ = false;
  bool waiting = false;
  while (!waiting) {
    unsigned s = kSequences[action][step];
    state = s;
    if (s == kStateDone) break;
    cout << "performing action " << action << ":" << step << " state:" << s << endl;
    // True means the state is finished and the loop may go on at once. False means it waits for a
    // reply, has failed or has started another job.
    if (runState(s)) {
      if (restarted_ || error != kErrorNone) break;
      ++step;
    } else {
      waiting = true;
    }
    if (restarted_) break;
  }
  running_ = false;
  // A job that merely waits gets no check here; its reply or timer continues it. After a restart
  // the new job has already armed the timer.
  if (!restarted_ && (state == kStateDone || error != kErrorNone)) startJob(ACT_CHECK, recheckSeconds, false);
  if (onChanged) onChanged();
}

void ScepClient::nextState() {
  ++step;
  timer_.start(0);
}

// An empty reason means the caller has logged it already. The error is derived from state, so it
// must be set before startJob resets state to idle.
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
  // Inside runJob the loop sees the error and schedules the check itself.
  if (!running_) startJob(ACT_CHECK, recheckSeconds, false);
}

bool ScepClient::runState(unsigned s) {
  switch (s) {
    case 0:
      // Also clears CAP_CONTACTED, so if this request fails, checkState will fetch the
      // capabilities and the CA again.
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
      if (!nextKey && key) {
        // Renewal keeps the current key. The extra reference lets key and nextKey be freed
        // separately, and checkState later recognises a renewal by the two being equal.
        EVP_PKEY_up_ref(key);
        nextKey = key;
      }
      return buildRequest();
    case 5:
    case 6:
      return sendPkiOperation();
    case 8:
      checkState();
      return !restarted_;
    default:
      return true;
  }
}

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
  // Only the capabilities reply may come without a Content-Type.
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
  // A handler that returns false may have started another job. Moving step on would then make a
  // first enrolment skip state 3, its key generation.
  if (ok) nextState();
}

// The order of the tests matters: each one relies on the CA, key or certificate that the tests
// before it found. If none starts a job, runJob reaches kStateDone and schedules the next check.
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
    // Resumes, because a key without an issued certificate can belong to an enrolment that is
    // still open.
    startJob(ACT_FIRST_ENROLL, 0, true);
    return;
  }
  if (autoRenewal && checkRollover(t)) return;
  uint32_t notBefore = asn12time(X509_get0_notBefore(cert));
  uint32_t notAfter = asn12time(X509_get0_notAfter(cert));
  if (autoRenewal && t >= notAfter) {
    infoLog() << "current certificate expired - too old" << endl;
    startJob(ACT_FIRST_ENROLL, 0, false);
    return;
  }
  if (nextKey && !nextCert) {
    infoLog() << "renew or enrollment in progress, resuming" << endl;
    startJob((caps & CAP_RENEWAL) && nextKey == key ? ACT_RENEW : ACT_NEW_ENROLL, 0, true);
    return;
  }
  // The division is on integers, so the quotient must reach 4. With a validity of 100 hours, hour
  // 79 gives 79 / 21 = 3 and nothing happens, while hour 80 gives 80 / 20 = 4 and renews. The
  // range tests keep the unsigned differences from wrapping and the divisor above zero.
  if (autoRenewal && t < notAfter && t >= notBefore && (t - notBefore) / (notAfter - t) > 3) {
    infoLog() << "more than 3/4 of certificate validity passed, renewing" << endl;
    startJob((caps & CAP_RENEWAL) ? ACT_RENEW : ACT_NEW_ENROLL, 0, false);
  }
}

}  // namespace vossa

namespace vossa {

// CAP_SHA1 | CAP_AES gives "SHA-1", a newline and "AES". Bits without a table entry, such as
// CAP_CONTACTED, are left out.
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
