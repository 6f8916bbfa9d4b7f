// The SCEP enrolment engine: obtains and keeps a certificate from a SCEP CA
// (or an RA in front of it) over HTTP. Work is organised as jobs: an action
// runs a fixed sequence of states, HTTP replies and timers continue it, and
// every job ends (done or failed) with the state check a minute later,
// which decides the next job (enrol, renew, poll, fetch the CA again).
//
// A CA certificate is accepted only when it matches the pinned fingerprint
// if one is set (in the fingerprint algorithm of the client, hex, any case,
// colons allowed). The engine never makes the CA certificate trusted for
// anything else: that is the store's business when the user asks for it.
#pragma once

#include <openssl/x509.h>
#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qhttp/http_client.h"
#include "platform/qmsg/runner.h"
#include "services/vossa/certs/cert_params.h"

namespace zl {
class Handler;
}

namespace vossa {

enum ScepAction : unsigned {
  ACT_CHECK = 0,
  ACT_UPDATE_CA = 1,
  ACT_UPDATE_NEXT_CA = 2,
  ACT_FIRST_ENROLL = 3,
  ACT_NEW_ENROLL = 4,
  ACT_RENEW = 5,
  ACT_ROLLOVER = 6,
};

enum ScepCaps : uint32_t {
  CAP_SHA1 = 0x1,
  CAP_SHA256 = 0x2,
  CAP_SHA512 = 0x4,
  CAP_DES3 = 0x8,
  CAP_POST = 0x10,
  CAP_RENEWAL = 0x20,
  CAP_NEXTCA = 0x40,
  CAP_AES = 0x80,
  CAP_CONTACTED = 0x80000000u,
};

const unsigned kStateDone = 100, kStateIdle = 101;
const unsigned kErrorNone = 100;

class ScepClient {
 public:
  explicit ScepClient(zl::Handler* owner = nullptr);
  ~ScepClient();
  ScepClient(const ScepClient&) = delete;
  ScepClient& operator=(const ScepClient&) = delete;

  // --- settings ---
  string url;                // "http://host[:port]/path"
  string identity;           // the CA identity ("message" of GetCACaps/GetCACert)
  string challenge;          // cleared once a certificate was received
  uint32_t fingerprintAlg = 3;  // 1 MD5, 2 SHA-1, 3 SHA-256
  string pinnedFingerprint;  // expected CA fingerprint; empty = any
  bool autoRenewal = true;
  CertParams params;         // subject, key size or curve, usage, digest
  // Seconds between pending polls and before the next state check.
  unsigned pollSeconds = 30;
  unsigned recheckSeconds = 60;

  // --- state (readable) ---
  X509* caCert = nullptr;
  X509* nextCaCert = nullptr;
  X509* raSign = nullptr;
  X509* raEnc = nullptr;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  X509* nextCert = nullptr;
  EVP_PKEY* nextKey = nullptr;
  // The RA certificates that go with the next CA certificate.
  X509* nextRaSign = nullptr;
  X509* nextRaEnc = nullptr;
  string transactionId;
  string caFingerprint;
  unsigned action = ACT_CHECK, state = kStateIdle, step = 0, error = kErrorNone;
  uint32_t caps = 0;

  // Called whenever keys, certificates, the CA fingerprint or the
  // transaction id changed (the owner stores them), and on every change the
  // owner may want to announce.
  function<void()> onSave;
  function<void()> onChanged;

  void startJob(unsigned action, unsigned delaySeconds, bool resume);
  // Handler 7 command 1: "" when a renewal started, else why not.
  string renew();
  // Handler 7 command 0x60001: a renewal or new enrolment whose request the
  // CA refused is given up (next key dropped, job reset), so that the state
  // check starts from what the client holds. True when one was given up.
  bool cancelFailedRequest();
  bool busy() const { return state < 20; }
  // The client holds a certificate the CA issued (not only the self-signed
  // one of its first request) and its key.
  bool enrolled() const;
  // The CA fingerprint again (after a change of the algorithm); false
  // when there is none.
  bool updateFingerprint();
  // The status text: the error's name, else the state's.
  string statusText() const;

 private:
  void runJob();
  bool runState(unsigned s);
  void failJob(const string& why);
  void nextState();
  void send(const char* op, const string& param, const vector<unsigned char>* body);
  void onReply(const http::HttpResponse& r);
  bool onCaps(const string& body);
  bool onCaCert(const string& type, const string& body);
  bool onNextCaCert(const string& type, const string& body);
  bool onPkiReply(const string& type, const string& body);
  bool makeKey();
  bool buildRequest();
  bool sendPkiOperation();
  void checkState();
  // The CA (or an RA certificate) expires within the hour: fetch the next
  // CA, enrol with it, and switch over once it is valid. True when a job
  // was started or the check is over.
  bool checkRollover(uint32_t now);
  void switchToNext();
  int updateCaRa(STACK_OF(X509) * certs, X509** ca, X509** sign, X509** enc);
  void killCurrentKeys();
  void killNextKeys();

  zl::Handler* owner_;
  http::HttpClient http_;
  zl::Timer timer_;
  bool running_ = false;
  bool restarted_ = false;
  X509_REQ* request_ = nullptr;
  vector<unsigned char> senderNonce_;
  string getMessage_;  // the percent-encoded GET form of the last PKI message
};

const char* scepActionName(unsigned action);
// The digest and cipher of messages to a CA with these capabilities.
const EVP_MD* scepDigest(uint32_t caps);
const EVP_CIPHER* scepCipher(uint32_t caps);
// The characters of RFC 3986's reserved set become "%xx".
string scepPercentEncode(const string& in);
// The capability names, one a line, of the bits set.
string scepCapsText(uint32_t caps);

}  // namespace vossa
