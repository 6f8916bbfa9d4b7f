/*
 * Runs registration authorities that relay enrolment transactions to an upstream CA over HTTP. An
 * enabled RA gets an engine, which pairs a client looking after the RA's own certificates and keys
 * with an HTTP client that polls for one transaction at a time. Settings flow into the client
 * through configure, and its state flows back to the stored object through save and announce. A
 * repeating timer drives the polling: pollNext picks a new or waiting transaction and sends a
 * message, onPoll checks the reply, updates the transaction's state and moves on to the next.
 */
#include "services/vossa/scep/scep_ra.h"

#include <openssl/rand.h>
#include <openssl/x509.h>
#include <string.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qcrypt/x509.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/certs/cert_parse.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/certs/cert_util.h"
#include "services/vossa/store/key_at_rest.h"
#include "services/vossa/logs.h"
#include "services/vossa/certs/request_parse.h"
#include "services/vossa/scep_client/scep_client.h"
#include "services/vossa/scep/scep_message.h"
#include "services/vossa/scep/scep_tables.h"

namespace vossa {

namespace {

// The numbers are the field keys of stored records, so changing one makes that field of existing
// records unreadable.
const zl::string_id kRaStatus(1), kRaChallenge(3), kRaTxn(5), kRaFingerprint(15), kRaIdentity(17), kRaPath(40),
    kRaUrl(43);
const zl::u32_id kRaAlg(4), kRaTemplate(22), kRaPoll(41), kRaLifetime(42);
const zl::bool_id kRaOnCard(23);
// The parameters of its own certificate: in replies as the store's
// certificate fields, in the store record nested (so that no older
// certificate key is read from an RA key of the same number).
const zl::message_id kRaParams(44);
const zl::raw_id kRaCa(6), kRaNextCa(7), kRaSign(18), kRaEnc(19), kRaNextSign(20), kRaNextEnc(21), kRaCert(8),
    kRaNextCert(10), kRaKey(9), kRaNextKey(11);
// The certificates and encrypted keys that travel between kept and the store record. They are
// written under SAVE_STORE only, so replies do not carry these fields.
const zl::raw_id kKeptRaw[] = {kRaCa, kRaNextCa, kRaSign, kRaEnc, kRaNextSign, kRaNextEnc,
                               kRaCert, kRaNextCert, kRaKey, kRaNextKey};

// Key slots of an RA's keys: apart from those of the store's entries, so
// no RA key shares a keystream with a store key of the same id.
const uint32_t kRaKeySlot = 2, kRaNextKeySlot = 3;
const char kDefaultIdentity[] = "HtbfhDNKhxiwxcx";

uint32_t now() { return uint32_t(time(nullptr)); }

// The caller owns the returned certificate. A field that is absent, empty or unparsable gives
// null.
X509* certOf(const zl::message& m, zl::raw_id k) {
  const vector<unsigned char>* der = m.find(k);
  if (!der || der->empty()) return nullptr;
  const unsigned char* p = der->data();
  return d2i_X509(nullptr, &p, long(der->size()));
}

// A null certificate removes the field, so one the client has dropped does not come back at the
// next attach().
void putCert(zl::message& m, zl::raw_id k, X509* x) {
  if (x)
    m.set(k, certDer(x));
  else
    m.remove(k);
}

bool httpUrl(const string& url) {
  string host, path;
  int port = 80;
  return url.size() > 7 && url.compare(0, 7, "http://") == 0 && splitUrl(url, host, path, &port);
}

}  // namespace

void ScepRaObj::save(zl::message& m, unsigned flags) const {
  bool store = (flags & SAVE_STORE) != 0;
  m.set(STD_DISABLED, disabled);
  m.set(STD_NAME, label);
  m.set(kRaPath, path);
  m.set(kRaPoll, pollInterval);
  m.set(kRaLifetime, lifetime);
  m.set(kRaUrl, url);
  m.set(kRaIdentity, identity);
  m.set(kRaAlg, fingerprintAlg);
  m.set(kRaTemplate, templateId);
  m.set(kRaOnCard, keyOnCard);
  if (const string* fp = kept.find(kRaFingerprint)) m.set(kRaFingerprint, *fp);
  if (const string* t = kept.find(kRaTxn)) m.set(kRaTxn, *t);
  // The challenge goes to the store form only. The status goes to the reply form only, as
  // announce() recomputes it from the client.
  if (store) {
    zl::message p;
    params.save(p, SAVE_STORE, 0);
    m.set(kRaParams, p);
    m.set(kRaChallenge, challenge);
    for (const zl::raw_id& k : kKeptRaw)
      if (const vector<unsigned char>* v = kept.find(k)) m.set(k, *v);
  } else {
    params.save(m, flags, 0);
    m.set(kRaStatus, status);
  }
}

// The current value is the default of each get, so a message naming a few fields changes only
// those.
void ScepRaObj::load(const zl::message& m, unsigned flags) {
  disabled = m.get(STD_DISABLED, disabled);
  label = m.get(STD_NAME, label);
  path = m.get(kRaPath, path);
  pollInterval = m.get(kRaPoll, pollInterval);
  lifetime = m.get(kRaLifetime, lifetime);
  url = m.get(kRaUrl, url);
  identity = m.get(kRaIdentity, identity);
  challenge = m.get(kRaChallenge, challenge);
  fingerprintAlg = m.get(kRaAlg, fingerprintAlg);
  templateId = m.get(kRaTemplate, templateId);
  // The fields below are taken from the store alone. Without LOAD_STORE they are ignored, so such
  // a message cannot replace the kept certificates and keys.
  if (!(flags & LOAD_STORE)) return;
  keyOnCard = m.get(kRaOnCard, keyOnCard);
  if (const zl::message* p = m.find(kRaParams)) params.load(*p, LOAD_STORE);
  if (const string* fp = m.find(kRaFingerprint)) kept.set(kRaFingerprint, *fp);
  if (const string* t = m.find(kRaTxn)) kept.set(kRaTxn, *t);
  for (const zl::raw_id& k : kKeptRaw)
    if (const vector<unsigned char>* v = m.find(k)) kept.set(k, *v);
}

ScepRas::ScepRas(CertStore& store, ScepTransactions& txns)
    : AMap("/zelu/store/cert/scep_ra", 0x10000000u, 0x20000000u), store_(store), txns_(txns) {
  timer_.setCallback([this] { tick(); });
}

ScepRas::~ScepRas() {
  // The timer stops before the engines are deleted, because tick() walks them.
  timer_.stop();
  for (Engine& e : engines_) {
    delete e.poll;
    delete e.client;
  }
}

void ScepRas::init() { AMap::init(); }

void ScepRas::start() {
  for (Object* o : objects()) {
    ScepRaObj* r = static_cast<ScepRaObj*>(o);
    // An uptime of 30 still starts the first CA update with a delay of 3; from 31 on there is
    // none.
    if (!r->disabled) attach(*r, zl::getUptime() < 31 ? 3 : 0);
  }
  timer_.start(500);
}

ScepRaObj* ScepRas::byPath(const string& path) const {
  for (Object* o : objects())
    if (static_cast<ScepRaObj*>(o)->path == path) return static_cast<ScepRaObj*>(o);
  return nullptr;
}

// The pointer leads into engines_, so attach() and drop() can make it stale. Look it up again
// after either.
ScepRas::Engine* ScepRas::entry(uint32_t id) {
  for (Engine& e : engines_)
    if (e.id == id) return &e;
  return nullptr;
}

ScepClient* ScepRas::engine(uint32_t id) const {
  for (const Engine& e : engines_)
    if (e.id == id) return e.client;
  return nullptr;
}

void ScepRas::copyObject(Object* dst, const Object* src) {
  *static_cast<ScepRaObj*>(dst) = *static_cast<const ScepRaObj*>(src);
}

zl::message ScepRas::checkPath(ScepRaObj& r) {
  if (r.path.size() < 6 || r.path.compare(0, 6, "/scep/") != 0)
    return zl::errorMsg(ERR_INVALID, "Path must start with /scep/");
  if (servers_ && servers_->byPath(r.path)) return zl::errorMsg(ERR_INVALID, "CA server is using the same path!");
  // The RA's own id is skipped, so that a change which leaves the path alone is not refused as a
  // duplicate of itself.
  for (Object* o : objects())
    if (o->id() != r.id() && static_cast<ScepRaObj*>(o)->path == r.path)
      return zl::errorMsg(ERR_INVALID, "path must be unique!");
  return zl::message();
}

// Besides checking, this copies the template's parameters into the RA. checkSet() therefore calls
// it only when the template or URL changes; on every set it would overwrite the parameters save()
// took from the issued certificate.
zl::message ScepRas::checkTemplate(ScepRaObj& r) {
  if (r.url.compare(0, 7, "http://") != 0) return zl::failedMsg("Not a HTTP URL!");
  if (!httpUrl(r.url)) return zl::failedMsg("Bad URL provided!");
  CertObject* tpl = store_.templateById(r.templateId);
  if (!tpl) return zl::failedMsg("no such template");
  const uint32_t need = 0x1 | 0x4;  // digitalSignature, keyEncipherment
  // Both bits are required, since the RA uses one key to sign its messages and to decrypt replies.
  // A usage of 0x4 alone masks to 4, not 5, and is refused.
  if ((tpl->params.keyUsage & need) != need)
    return zl::failedMsg("key usage should include: key-enchiperment and digital-signature");
  r.params = tpl->params;
  // The certificate and key belong to the template's entry and must not be taken for the RA's own.
  r.params.certDer.clear();
  r.params.keyAtRest.clear();
  return zl::message();
}

zl::message ScepRas::checkAdd(Object* obj) {
  ScepRaObj& r = *static_cast<ScepRaObj*>(obj);
  zl::message err = checkTemplate(r);
  if (zl::isError(err)) return err;
  err = checkPath(r);
  if (zl::isError(err)) return err;
  if (r.label.empty()) r.label = zl::str("ra_%u", r.id());
  if (r.identity.empty()) r.identity = kDefaultIdentity;
  if (r.fingerprintAlg < 1 || r.fingerprintAlg > 3) return zl::errorMsg(ERR_INVALID, "Bad fingerprint algorithm!");
  if (looper()) looper()->setupLeave(0);
  return zl::message();
}

zl::message ScepRas::checkSet(Object* obj, Object* prev) {
  ScepRaObj& r = *static_cast<ScepRaObj*>(obj);
  ScepRaObj& old = *static_cast<ScepRaObj*>(prev);
  if (r.label.empty()) return zl::errorMsg(ERR_INVALID, "Name is required!");
  zl::message err = checkPath(r);
  if (zl::isError(err)) return err;
  if (r.templateId != old.templateId || r.url != old.url) {
    err = checkTemplate(r);
    if (zl::isError(err)) return err;
  }
  // Notes for afterSet(), which receives only the new object and cannot compare. Each holds the id
  // of the RA whose field changed, or 0 for no change.
  setTemplate_ = r.templateId != old.templateId ? r.id() : 0;
  setAlg_ = r.fingerprintAlg != old.fingerprintAlg ? r.id() : 0;
  return zl::message();
}

void ScepRas::afterAdd(Object* obj) {
  ScepRaObj& r = *static_cast<ScepRaObj*>(obj);
  if (!r.disabled) attach(r, 0);
  if (!timer_.armed()) timer_.start(500);
}

// Brings the engine in line with the changed object: disabling drops it, enabling builds one, and
// otherwise the running client is reconfigured. One follow-up at most is started, a new template
// taking precedence over a new URL and that over a new fingerprint algorithm.
void ScepRas::afterSet(Object* obj) {
  ScepRaObj& r = *static_cast<ScepRaObj*>(obj);
  if (r.disabled) {
    drop(r.id());
    return;
  }
  Engine* e = entry(r.id());
  if (!e) {
    attach(r, 0);
    return;
  }
  bool newTemplate = setTemplate_ == r.id(), newAlg = setAlg_ == r.id();
  setTemplate_ = setAlg_ = 0;
  // Read before configure() overwrites it, because the comparison below needs the old URL.
  string url = e->client->url;
  configure(*e->client, r);
  if (newTemplate) {
    // A certificate of the new template's parameters replaces the RA's own.
    e->client->startJob(ACT_NEW_ENROLL, 0, false);
  } else if (url != r.url) {
    // A busy client gets no second job; configure() has already given it the new URL.
    if (!e->client->busy()) e->client->startJob(ACT_UPDATE_CA, 0, false);
  } else if (newAlg) {
    e->client->updateFingerprint();
    save(r.id());
  }
}

void ScepRas::afterRemove(Object* obj) {
  // The transactions outlive the RA. They are marked cancelled here and removed by
  // expireTransactions() once their serverId finds no RA.
  cancelOwnTransactions(obj->id());
  drop(obj->id());
}

void ScepRas::cancelOwnTransactions(uint32_t id) {
  for (Object* o : txns_.objects()) {
    ScepTransaction* t = static_cast<ScepTransaction*>(o);
    // Only transactions still in progress are cancelled; finished or failed ones keep their
    // outcome.
    if (t->ra && t->serverId == id && (t->state == TXN_WAITING || t->state == RA_NEW)) {
      t->state = RA_CANCELLED;
      txns_.changed(t);
    }
  }
}

// Copies settings only and leaves certificates and keys alone, so it can be applied to a client
// that already holds them.
void ScepRas::configure(ScepClient& c, ScepRaObj& r) {
  c.url = r.url;
  c.identity = r.identity;
  c.challenge = r.challenge;
  c.fingerprintAlg = r.fingerprintAlg;
  c.params = r.params;
}

// Builds a fresh engine from the object's settings and its kept record, then starts a CA update.
// Any earlier engine is dropped first, so an id has no more than one.
void ScepRas::attach(ScepRaObj& r, unsigned delay) {
  drop(r.id());
  uint32_t id = r.id();
  ScepClient* c = new ScepClient(this);
  configure(*c, r);
  const zl::message& k = r.kept;
  c->caCert = certOf(k, kRaCa);
  c->nextCaCert = certOf(k, kRaNextCa);
  c->raSign = certOf(k, kRaSign);
  c->raEnc = certOf(k, kRaEnc);
  c->cert = certOf(k, kRaCert);
  c->nextCert = certOf(k, kRaNextCert);
  c->nextRaSign = certOf(k, kRaNextSign);
  c->nextRaEnc = certOf(k, kRaNextEnc);
  // The id and slot must be those save() encrypted with, or the key cannot be recovered.
  if (const vector<unsigned char>* key = k.find(kRaKey)) c->key = decryptKey(id, r.params.keyType, *key, kRaKeySlot);
  if (const vector<unsigned char>* key = k.find(kRaNextKey))
    c->nextKey = decryptKey(id, r.params.keyType, *key, kRaNextKeySlot);
  c->transactionId = k.get(kRaTxn, string());
  c->caFingerprint = k.get(kRaFingerprint, string());
  // The callbacks capture the id instead of a pointer; save() and announce() look the RA up again
  // and return if it is gone.
  c->onSave = [this, id] { save(id); };
  c->onChanged = [this, id] { announce(id); };
  http::HttpClient* poll = new http::HttpClient(this);
  poll->options().keepAlive = false;
  poll->options().bodyLimit = 1u << 20;
  poll->setTimeout(30000);
  // The engine is registered before the job starts, because save() finds the client through
  // engines_ and would store nothing if called earlier.
  engines_.push_back(Engine{id, c, poll, 0});
  c->startJob(ACT_UPDATE_CA, delay, false);
}

void ScepRas::drop(uint32_t id) {
  for (unsigned i = 0; i < engines_.size(); ++i)
    if (engines_[i].id == id) {
      delete engines_[i].poll;
      delete engines_[i].client;
      engines_.erase(engines_.begin() + i);
      return;
    }
}

// Copies the client's state into the RA's kept record and parameters, then announces the change.
// Whatever the client no longer holds is removed, so the next attach() resumes from the state of
// the last save.
void ScepRas::save(uint32_t id) {
  ScepRaObj* r = ra(id);
  ScepClient* c = engine(id);
  if (!r || !c) return;
  zl::message& k = r->kept;
  putCert(k, kRaCa, c->caCert);
  putCert(k, kRaNextCa, c->nextCaCert);
  putCert(k, kRaSign, c->raSign);
  putCert(k, kRaEnc, c->raEnc);
  putCert(k, kRaNextCert, c->nextCert);
  putCert(k, kRaNextSign, c->nextRaSign);
  putCert(k, kRaNextEnc, c->nextRaEnc);
  // The RA's certificate is kept only when the client counts as enrolled; otherwise the field is
  // removed even if the client holds a certificate.
  bool fromCa = c->enrolled();
  putCert(k, kRaCert, fromCa ? c->cert : nullptr);
  vector<unsigned char> at;
  // If encryption fails, the field is removed instead of leaving an older key that may not match
  // the certificate.
  if (c->key && encryptKey(id, c->key, at, kRaKeySlot))
    k.set(kRaKey, at);
  else
    k.remove(kRaKey);
  at.clear();
  if (c->nextKey && encryptKey(id, c->nextKey, at, kRaNextKeySlot))
    k.set(kRaNextKey, at);
  else
    k.remove(kRaNextKey);
  // attach() decrypts with params.keyType, so the type has to follow the key just stored.
  if (c->key) takeKeyType(r->params, c->key);
  if (fromCa) {
    // The RA's parameters are those of the certificate it holds.
    vector<unsigned char> der = certDer(c->cert);
    // If the parse fails, the other parameters stay as they were and only the DER and fingerprint
    // are updated.
    qcrypt::RefPtr<qcrypt::X509Certificate> parsed = qcrypt::X509Certificate::parse(der);
    if (parsed) paramsFromCertificate(*parsed, r->params);
    r->params.certDer = der;
    r->params.fingerprint = fingerprintOf(der);
  }
  k.set(kRaTxn, c->transactionId);
  k.set(kRaFingerprint, c->caFingerprint);
  // The client's copy wins, so a challenge it has changed is the one stored.
  r->challenge = c->challenge;
  // Upstream messages are signed with the RA's certificate, so without an enrolled one the
  // transactions in progress are cancelled.
  if (!fromCa) cancelOwnTransactions(id);
  announce(id);
}

void ScepRas::announce(uint32_t id) {
  ScepRaObj* r = ra(id);
  ScepClient* c = engine(id);
  if (!r) return;
  // Without an engine the last status text stays in place.
  if (c) r->status = c->statusText();
  changed(r);
}

// Command 1, the only one handled, asks the client to renew. The RA must be enabled and have an
// engine; an empty string from renew() means success.
zl::message ScepRas::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != 1) {
    cerr << "notimp: " << cmd << endl;
    return zl::errorMsg(ERR_NOTIMP, "");
  }
  ScepRaObj* r = ra(req.get(STD_ID, 0u));
  if (!r) return zl::errorMsg(ERR_NOTFOUND, "");
  if (r->disabled) return zl::errorMsg(ERR_INUSE, "");
  ScepClient* c = engine(r->id());
  if (!c) return zl::errorMsg(ERR_INUSE, "");
  string why = c->renew();
  if (!why.empty()) return zl::failedMsg(why);
  return zl::message();
}

void ScepRas::tick() {
  timer_.start(500);
  ++ticks_;
  uint32_t t = now();
  // Expiry is swept on every 60th tick, while polling is attempted on each.
  if (ticks_ % 60 == 0) expireTransactions(t);
  for (Engine& e : engines_) pollNext(e);
}

void ScepRas::expireTransactions(uint32_t t) {
  // Expired transactions are collected first, as removing them during the walk would change the
  // list being walked.
  vector<Object*> gone;
  for (Object* o : txns_.objects()) {
    ScepTransaction* txn = static_cast<ScepTransaction*>(o);
    if (!txn->ra) continue;
    ScepRaObj* r = ra(txn->serverId);
    // Transactions without an RA go at once, and a lifetime of 0xffffffff never expires. With a
    // lifetime of 3600, one created at 1000 stays at 4600 and goes at 4601.
    if (!r || (r->lifetime != 0xffffffffu && t - txn->created > r->lifetime)) gone.push_back(o);
  }
  for (Object* o : gone) {
    infoLog() << "transaction expired: " << o->id() << endl;
    for (Engine& e : engines_)
      if (e.polling == o->id()) {
        // A request still under way for this transaction is cancelled, which frees the engine to
        // poll for another.
        e.poll->cancel();
        e.polling = 0;
        cout << "transaction removed" << endl;
      }
    txns_.remove(o);
  }
}

// Sends at most one request, for the first transaction of this RA that is new or waiting, has no
// certificate yet and is due. When a request cannot be read or encoded the loop goes on, so one
// bad transaction does not hold up the others.
void ScepRas::pollNext(Engine& e) {
  ScepRaObj* r = ra(e.id);
  ScepClient& c = *e.client;
  if (!r || r->disabled || e.poll->busy()) return;
  e.poll->cancel();
  e.polling = 0;
  if (!c.caCert || !c.cert || !c.key) return;
  uint32_t t = now();
  for (Object* o : txns_.objects()) {
    ScepTransaction* txn = static_cast<ScepTransaction*>(o);
    if (!txn->ra || txn->serverId != e.id || (txn->state != TXN_WAITING && txn->state != RA_NEW)) continue;
    if (!txn->upstreamCert.empty()) continue;
    // A lastPoll of 0 means never polled and is due at once. With an interval of 60, a transaction
    // polled at 1000 is skipped at 1059 and taken at 1060.
    if (txn->lastPoll && t - txn->lastPoll < r->pollInterval) continue;
    debugLog() << "polling transaction: " << txn->key << endl;
    // A caId of 1 selects the next CA while the client has one, otherwise the current. onPoll()
    // repeats this choice, and the two must agree for the reply to verify.
    bool next = txn->caId == 1 && c.nextCaCert;
    X509* ca = next ? c.nextCaCert : c.caCert;
    X509* raEnc = next ? c.nextRaEnc : c.raEnc;
    // The message is encrypted to the RA encryption certificate when there is one, otherwise to
    // the CA itself.
    X509* enc = raEnc ? raEnc : ca;
    PkiMessage m(scepDigest(c.caps), scepCipher(c.caps));
    m.setSigner(c.cert, c.key);
    m.setPeer(nullptr, enc);
    m.transactionId = txn->key;
    X509_REQ* req = readRequest(txn->requestDer);
    if (!req) {
      debugLog() << "unable to prepare pki msg for " << txn->key << endl;
      txn->lastPoll = t;
      continue;
    }
    // A new transaction sends the full request; a waiting one only asks for the result by issuer
    // and subject.
    if (txn->state == RA_NEW) {
      m.messageType = SCEP_PKCS_REQ;
      m.setRequest(req);
    } else {
      m.messageType = SCEP_GET_CERT_INITIAL;
      m.issuer.assign(X509_get_issuer_name(ca));
      m.subject.assign(X509_REQ_get_subject_name(req));
    }
    X509_REQ_free(req);
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    // The nonce is kept in the transaction for onPoll() to compare with the reply. It is fresh for
    // each poll, so a reply to an earlier one does not match.
    txn->nonce.clear();
    for (unsigned char b : nonce) txn->nonce.push_back(b);
    m.senderNonce = txn->nonce;
    vector<unsigned char> der;
    // Set before encoding, so that a failure also waits for the interval instead of being retried
    // on every tick.
    txn->lastPoll = t;
    if (!m.encode(der)) {
      debugLog() << "unable to prepare pki msg for " << txn->key << endl;
      continue;
    }
    // The RA or transaction may be gone when the reply arrives, so the callback carries ids and
    // onPoll() looks both up again.
    uint32_t raId = e.id, txnId = txn->id();
    e.poll->setResultCallback([this, raId, txnId](const http::HttpResponse& resp) { onPoll(raId, txnId, resp); });
    http::HttpRequest hr;
    string target = c.url + "?operation=PKIOperation";
    // With CAP_POST the DER travels as the raw body; otherwise it goes into the query of a GET.
    if (c.caps & CAP_POST) {
      if (!c.identity.empty()) target += "&message=" + c.identity;
      if (!hr.uri.parse(target)) return;
      hr.headers.setHeader("Content-Type", "application/x-pki-message");
      string body;
      for (unsigned char b : der) body += char(b);
      e.poll->post(hr, body);
    } else {
      // Base64 in a query needs its "+", "/" and "=" escaped.
      if (!hr.uri.parse(target + "&message=" + scepPercentEncode(zl::base64Encode(der)))) return;
      e.poll->get(hr);
    }
    // Lets expireTransactions() find and cancel this request if its transaction is removed.
    e.polling = txnId;
    return;
  }
}

// Settles one poll. A failed connection, a status other than 200, or a reply without type or body
// leaves the state alone, so the transaction is polled again after its interval. A reply that
// arrives but fails a check sets RA_FAILED, which pollNext() no longer picks.
void ScepRas::onPoll(uint32_t raId, uint32_t txnId, const http::HttpResponse& resp) {
  Engine* e = entry(raId);
  ScepTransaction* txn = static_cast<ScepTransaction*>(txns_.find(txnId));
  if (!e || !txn) return;
  e->polling = 0;
  ScepClient& c = *e->client;
  if (resp.failed || resp.status != 200) {
    debugLog() << "http poll connection failed" << endl;
    return;
  }
  string type = resp.headers.getHeader("Content-Type");
  if (type.empty() || resp.body.empty()) {
    debugLog() << (resp.body.empty() ? "http poll returned no content" : "http poll returned bad content type")
               << endl;
    return;
  }
  bool ok = false, gotCert = false;
  if (type != "application/x-pki-message") {
    debugLog() << "wrong content type: " << type << endl;
  } else {
    bool next = txn->caId == 1 && c.nextCaCert;
    X509* ca = next ? c.nextCaCert : c.caCert;
    PkiMessage m;
    X509* raSign = next ? c.nextRaSign : c.raSign;
    // The reply must be signed by the RA signing certificate, or by the CA where there is none.
    // The key is null because this side only verifies.
    m.setSigner(raSign ? raSign : ca, nullptr);
    m.addCandidate(c.cert, c.key);
    int rc = m.decode(reinterpret_cast<const unsigned char*>(resp.body.data()), resp.body.size());
    if (rc != -1) {
      errorLog() << "reply decode failed: " << rc << " " << m.error() << endl;
    } else if (m.transactionId != txn->key) {
      debugLog() << "transaction ID mismatch" << endl;
    } else if (m.recipientNonce.size() != txn->nonce.size() ||
               memcmp(m.recipientNonce.data(), txn->nonce.data(), txn->nonce.size()) != 0) {
      debugLog() << "nonce mismatch" << endl;
    } else if (m.messageType != SCEP_CERT_REP) {
      debugLog() << "wrong responce type" << endl;
    } else if (m.status == SCEP_SUCCESS) {
      // The last certificate of the reply is taken, index 1 of two, and accepted only if
      // checkIssuedBy() ties it to the chosen CA.
      X509* got = m.certificates() && sk_X509_num(m.certificates()) > 0
                      ? sk_X509_value(m.certificates(), sk_X509_num(m.certificates()) - 1)
                      : nullptr;
      string why;
      if (!got) {
        debugLog() << "no certs in reply" << endl;
      } else if (!checkIssuedBy(got, ca, why)) {
        errorLog() << "recieved bad certificate: " << why << endl;
      } else {
        txn->upstreamCert = certDer(got);
        ok = gotCert = true;
      }
    } else if (m.status == SCEP_PENDING) {
      ok = true;
      // A new transaction becomes a waiting one, so the next poll asks for the result instead of
      // sending the request again.
      txn->state = TXN_WAITING;
    } else {
      debugLog() << "request failed: " << m.failInfo << endl;
    }
  }
  // A pending reply has ok set without gotCert and passes both lines with TXN_WAITING intact.
  if (gotCert) txn->state = RA_DONE;
  if (!ok) txn->state = RA_FAILED;
  txns_.changed(txn);
  // Moves on to the next due transaction without waiting for a tick; one still pending is held
  // back by its lastPoll.
  pollNext(*e);
}

}  // namespace vossa
