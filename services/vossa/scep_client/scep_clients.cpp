/*
 * Ties SCEP entries of the store to the engines that enrol for them. Settings flow from an entry
 * into its engine through configure(), while keys, certificates and the transaction id come back
 * through saveEntry(), which attach() installs as the engine's save callback. Saving also brings
 * the certificate file, the imported CA certificate and the trust links into line. Entry and
 * engine are matched by id alone, so an engine has to be in clients_ before its callbacks can have
 * any effect. Engines are owned here and deleted in drop() or the destructor.
 */
#include "services/vossa/scep_client/scep_clients.h"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include "core/iostream.h"
#include "platform/qcrypt/x509.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/vossa/store/cert_files.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/certs/cert_parse.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/store/der_import.h"
#include "services/vossa/certs/cert_util.h"
#include "services/vossa/store/key_at_rest.h"
#include "services/vossa/logs.h"
#include "services/vossa/scep_client/scep_client.h"
#include "services/vossa/scep/scep_fields.h"

namespace vossa {

using namespace scepkey;

namespace {

// The key slot of the "next" key: its own key-derivation input, so the
// entry key and the next key never share a keystream.
const uint32_t kNextKeySlot = 1;

// Gives null for empty or undecodable DER; otherwise the caller owns the certificate. d2i_X509
// advances the pointer it is given, hence the separate p.
X509* certOf(const vector<unsigned char>& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, long(der.size()));
}

X509* certOf(const zl::message& m, zl::raw_id k) {
  const vector<unsigned char>* der = m.find(k);
  return der ? certOf(*der) : nullptr;
}

// A null certificate removes the field, so one the engine has given up does not come back at the
// next attach().
void putCert(zl::message& m, zl::raw_id k, X509* x) {
  if (x)
    m.set(k, certDer(x));
  else
    m.remove(k);
}

void putString(zl::message& m, zl::string_id k, const string& v) {
  if (v.empty())
    m.remove(k);
  else
    m.set(k, v);
}

// A URL the client can talk to: "http://" with a host.
bool goodUrl(const string& url) {
  string host, path;
  int port = 80;
  return url.size() > 7 && url.compare(0, 7, "http://") == 0 && splitUrl(url, host, path, &port);
}

}  // namespace

ScepClients::ScepClients(CertStore& store) : store_(store) {}

ScepClients::~ScepClients() {
  // Entry holds a plain pointer and has no destructor, so the engines must be deleted by hand.
  for (Entry& e : clients_) delete e.engine;
}

ScepClient* ScepClients::client(uint32_t id) const {
  for (const Entry& e : clients_)
    if (e.id == id) return e.engine;
  return nullptr;
}

// Copies only settings, never keys, certificates or the transaction id, so storeEvent() can run it
// on an engine in mid-enrolment. Missing fields get defaults: fingerprint algorithm 3 and
// automatic renewal on.
void ScepClients::configure(ScepClient& c, CertObject& obj) {
  const zl::message& f = obj.scep;
  c.url = f.get(kUrl, string());
  c.identity = f.get(kIdentity, string());
  c.challenge = f.get(kChallenge, string());
  c.fingerprintAlg = f.get(kFingerprintAlg, 3u);
  c.autoRenewal = f.get(kAutoRenew, true);
  c.pinnedFingerprint = f.get(kPinned, string());
  c.params = obj.params;
}

// Replaces any engine the id already has, so clients_ holds at most one for each id.
ScepClient* ScepClients::attach(CertObject& obj, unsigned delay) {
  drop(obj.id());
  ScepClient* c = new ScepClient(this);
  uint32_t id = obj.id();
  configure(*c, obj);
  const zl::message& f = obj.scep;
  c->caCert = certOf(f, kCaCert);
  c->nextCaCert = certOf(f, kNextCaCert);
  c->raSign = certOf(f, kRaSign);
  c->raEnc = certOf(f, kRaEnc);
  c->nextCert = certOf(f, kNextCert);
  c->nextRaSign = certOf(f, kNextRaSign);
  c->nextRaEnc = certOf(f, kNextRaEnc);
  // saveEntry() stores this only once the certificate is from the CA, so after a restart an
  // unfinished first enrolment has no cert and buildRequest makes a new self-signed one.
  c->cert = certOf(obj.params.certDer);
  if (obj.hasKey()) c->key = decryptKey(id, obj.params.keyType, obj.params.keyAtRest);
  // Must name the same key slot as the encryptKey call in saveEntry(), or the next key cannot be
  // recovered.
  if (const vector<unsigned char>* nk = f.find(kNextKey))
    c->nextKey = decryptKey(id, obj.params.keyType, *nk, kNextKeySlot);
  c->transactionId = f.get(kTransaction, string());
  c->caFingerprint = f.get(kFingerprint, string());
  // The callbacks capture the id instead of the object, so a call for an entry that has gone finds
  // nothing and returns.
  c->onSave = [this, id] { saveEntry(id); };
  c->onChanged = [this, id] { announce(id); };
  clients_.push_back(Entry{id, c});
  // Started last, when the engine is filled and client(id) can find it.
  c->startJob(ACT_UPDATE_CA, delay, false);
  return c;
}

// Returns straight after the erase, which shifts the later elements; attach() keeps ids unique, so
// there is no second match.
void ScepClients::drop(uint32_t id) {
  for (unsigned i = 0; i < clients_.size(); ++i)
    if (clients_[i].id == id) {
      delete clients_[i].engine;
      clients_.erase(clients_.begin() + i);
      return;
    }
}

// Writes the engine's state into the entry, then updates what depends on it: the imported CA, the
// certificate file and the trust links. Does nothing unless the id still belongs to a SCEP entry
// with an engine.
void ScepClients::saveEntry(uint32_t id) {
  CertObject* obj = store_.object(id);
  ScepClient* c = client(id);
  if (!obj || obj->kind != KIND_SCEP || !c) return;
  zl::message& f = obj->scep;
  putCert(f, kCaCert, c->caCert);
  putCert(f, kNextCaCert, c->nextCaCert);
  putCert(f, kRaSign, c->raSign);
  putCert(f, kRaEnc, c->raEnc);
  putCert(f, kNextCert, c->nextCert);
  putCert(f, kNextRaSign, c->nextRaSign);
  putCert(f, kNextRaEnc, c->nextRaEnc);
  putString(f, kTransaction, c->transactionId);
  putString(f, kFingerprint, c->caFingerprint);
  putString(f, kChallenge, c->challenge);
  vector<unsigned char> at;
  // When encryption fails the field is removed, so no older next key stays behind.
  if (c->nextKey && encryptKey(id, c->nextKey, at, kNextKeySlot))
    f.set(kNextKey, at);
  else
    f.remove(kNextKey);
  importCa(*obj, c->caCert);
  // Read before the parameters are overwritten. The log line at the end needs an earlier
  // fingerprint, so a first certificate is not reported as updated.
  string oldFingerprint = obj->params.fingerprint;
  CertParams& p = obj->params;
  if (c->key) {
    takeKeyType(p, c->key);
    if (!encryptKey(id, c->key, p.keyAtRest)) p.keyAtRest.clear();
  } else {
    p.keyAtRest.clear();
  }
  // Only a certificate from the CA counts: the self-signed one that signs
  // the first request is the client's own business.
  bool fromCa = c->enrolled();
  X509* own = fromCa ? c->cert : nullptr;
  if (own) {
    // paramsFromCertificate writes into p, so the encrypted key is set aside first and put back
    // afterwards.
    vector<unsigned char> der = certDer(own), keyAtRest = p.keyAtRest;
    qcrypt::RefPtr<qcrypt::X509Certificate> parsed = qcrypt::X509Certificate::parse(der);
    // The link is named after the subject hash: a new subject moves it.
    uint32_t hash = parsed ? nameHash(parsed->subjectDer()) : 0;
    // Has to run while the entry still carries the old hash; p.nameHash is set only below.
    if (hash != p.nameHash) store_.dropTrustLink(*obj);
    if (parsed) paramsFromCertificate(*parsed, p);
    p.nameHash = hash;
    p.keyAtRest = keyAtRest;
    p.certDer = der;
    p.fingerprint = fingerprintOf(p.certDer);
    writeCertFile(*obj);
  } else {
    p.certDer.clear();
    p.fingerprint.clear();
    deleteCertFile(*obj);  // syncTrust below unlinks it
  }
  store_.syncTrust(*obj);
  store_.scheduleTrustUpdate();
  if (!oldFingerprint.empty() && oldFingerprint != p.fingerprint)
    infoLog() << obj->label << " certificate updated" << endl;
  announce(id);
}

// Ends in one of three ways: a new CA object is set up, one from an earlier SCEP import is taken
// over, or a certificate that is not marked replaceable is left untouched and the entry keeps its
// caId.
void ScepClients::importCa(CertObject& entry, X509* caCert) {
  if (!caCert) return;
  DerImport run(store_);
  CertObject* existing = nullptr;
  string name = entry.label + "_CA";
  CertObject* ca = run.importCert(certDer(caCert), name, &existing);
  // Trusted by every service only when the user asked for it: the CA
  // certificate came over plain HTTP.
  bool trust = entry.scep.get(kTrustCa, false);
  if (ca) {
    cout << "store: scep CA imported " << name << endl;
    ca->trusted = trust;
    ca->scepReplaceable = true;
    ca->label = name;
  } else if (existing && existing->scepReplaceable) {
    // Imported before (by this entry or an earlier one): taken over.
    ca = existing;
    // saveEntry() comes here on every save, so an unchanged CA returns early without a change
    // notice. Trust counts as unchanged unless it has to be raised: trusted with trust off passes,
    // untrusted with trust on does not.
    bool asBefore = ca->label == name && (ca->trusted || !trust);
    if (asBefore && entry.caId == ca->id()) return;
    ca->label = name;
    if (trust) ca->trusted = true;
  } else {
    return;
  }
  store_.syncTrust(*ca);
  store_.changed(ca);
  if (entry.caId == ca->id()) return;
  // The entry moves to another CA object, so the one it pointed to is removed if it came from a
  // SCEP import. afterRemove needs the object and therefore runs before remove.
  if (entry.caId != kNone) {
    CertObject* old = store_.object(entry.caId);
    if (old && old->scepReplaceable) {
      store_.afterRemove(old);
      store_.remove(old);
    }
  }
  entry.caId = ca->id();
  infoLog() << entry.label << " CA certificate updated" << endl;
}

// Puts the engine's status text into the entry before reporting the change, so listeners see the
// current status.
void ScepClients::announce(uint32_t id) {
  CertObject* obj = store_.object(id);
  ScepClient* c = client(id);
  if (!obj || !c) return;
  obj->scep.set(kStatus, c->statusText());
  store_.changed(obj);
}

void ScepClients::restore() {
  for (Object* o : store_.objects()) {
    CertObject* obj = static_cast<CertObject*>(o);
    if (obj->kind != KIND_SCEP) continue;
    unsigned delay = 0;
    // Shortly after boot, clients start at a random delay from 0 to 14 so that they do not all
    // begin at once: a byte of 200 gives 5. If RAND_bytes fails, r stays 0 and the delay is 0.
    if (zl::getUptime() <= 30) {
      unsigned char r = 0;
      RAND_bytes(&r, 1);
      delay = r % 15;
    }
    attach(*obj, delay);
  }
}

void ScepClients::storeEvent(uint32_t id, bool removed) {
  if (removed) {
    drop(id);
    return;
  }
  CertObject* obj = store_.object(id);
  ScepClient* c = client(id);
  if (!obj || !c) return;
  // Copied before configure() overwrites it. Only a changed URL calls for a new CA update, and a
  // running job is not interrupted for it.
  string url = c->url;
  configure(*c, *obj);
  if (c->url != url && !c->busy()) c->startJob(ACT_UPDATE_CA, 0, false);
}

// Turns a template into a SCEP client under the same id. Name, URL and algorithm are checked
// before the template is removed, so a request refused for one of these leaves it in place. The
// new object is deleted here on failure, as the store does not own it yet.
zl::message ScepClients::add(const zl::message& req) {
  cerr << "add scep" << endl;
  CertObject* tpl = store_.templateById(req.get(STD_ID, kNone));
  if (!tpl) return zl::errorMsg(0xfe0005, "");
  if (tpl->busy) return zl::failedMsg("Template is already being used!");
  string name = req.get(STD_NAME, string());
  CertObject* same = name.empty() ? nullptr : store_.byName(name);
  // The template's own name may be used again, since the template gives way to the client.
  if (same && same != tpl) return zl::failedMsg("name must be unique!");
  CertObject* obj = new CertObject(KIND_SCEP);
  obj->params = tpl->params;
  // The client does not take over a certificate or key from the template; makeKey generates its
  // own.
  obj->params.certDer.clear();
  obj->params.keyAtRest.clear();
  obj->label = name.empty() ? tpl->label : name;
  loadScepFields(obj->scep, req, false);
  if (!goodUrl(obj->scep.get(kUrl, string()))) {
    delete obj;
    return zl::failedMsg("Bad URL provided!");
  }
  uint32_t alg = obj->scep.get(kFingerprintAlg, 3u);
  if (alg < 1 || alg > 3) {
    delete obj;
    return zl::failedMsg("Bad fingerprint algorithm!");
  }
  // Read before the removal, after which tpl must not be used.
  uint32_t id = tpl->id();
  store_.remove(tpl);
  if (!store_.addWithId(obj, id)) {
    delete obj;
    return zl::failedMsg("no free id");
  }
  if (looper()) looper()->setupLeave(0);
  attach(*obj, 0);
  zl::message reply;
  reply.set(STD_ID, id);
  return reply;
}

zl::message ScepClients::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 1) {
    CertObject* obj = store_.object(req.get(STD_ID, kNone));
    if (!obj) return zl::errorMsg(ERR_NOTFOUND, "");
    ScepClient* c = client(obj->id());
    if (obj->kind != KIND_SCEP || !c) return zl::failedMsg("Not a SCEP client!");
    string why = c->renew();
    if (!why.empty()) return zl::failedMsg(why);
    return zl::message();
  }
  if (cmd == 0x60001) {
    const vector<unsigned>* from = req.find(SYS_FROM);
    // Only sender [24,0] triggers the recheck; others get the same empty reply with nothing done.
    if (!from || from->size() < 2 || (*from)[0] != 24 || (*from)[1] != 0) return zl::message();
    // Two passes, so failed requests are cancelled in every engine before the first check starts.
    for (Entry& e : clients_) e.engine->cancelFailedRequest();
    for (Entry& e : clients_) e.engine->startJob(ACT_CHECK, 0, false);
    return zl::message();
  }
  cerr << "notimp: " << zl::str("%x", cmd) << endl;
  return zl::errorMsg(ERR_NOTIMP, "");
}

}  // namespace vossa
