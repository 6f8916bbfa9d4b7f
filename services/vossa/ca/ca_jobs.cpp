/*
 * Makes local CA and issued certificates in two steps around a key that a worker generates. The
 * request is checked and turned into a job with an object not yet in the store; when the worker
 * answers, the certificate is signed and the job ends in finish, on success or failure. While the
 * job waits it owns the object and holds its id, and a template it came from is marked busy.
 * Finish releases these and answers the original request.
 */
#include "services/vossa/ca/ca_jobs.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/vossa/crl/ca_crl.h"
#include "services/vossa/store/cert_files.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/store/key_at_rest.h"
#include "services/vossa/certs/keygen.h"
#include "services/vossa/logs.h"
#include "services/vossa/ca/template_limits.h"
#include "services/vossa/worker.h"

namespace vossa {

namespace {

const zl::u32_id kCaId(401);
const zl::string_array_id kCrlHosts(32);
const zl::bool_id kKeyOnCard(211);
const zl::bool_id kUseCaValidity(130);
const zl::raw_id kKeyDer(202);
// 109 is 1 + 4 + 8 + 32 + 64, which in the bit order of usageText gives digitalSignature,
// keyEncipherment, dataEncipherment, keyCertSign and cRLSign.
const uint32_t kCaUsage = 109;

// A certificate of the CA with this subject that is neither expired nor
// revoked.
bool validSameSubject(CertStore& store, const CertObject& ca, const CertObject& obj) {
  uint64_t now = uint64_t(time(nullptr));
  for (const CertObject* c : store.issuedWithSubject(ca.id(), obj.params))
    if (c != &obj && !c->revoked && c->params.notAfter >= now) return true;
  return false;
}

}  // namespace

// Objects of unfinished jobs are not in the store's table, so they are freed along with their
// jobs.
CaJobs::~CaJobs() {
  for (CaJob* j : jobs_) {
    delete j->obj;
    delete j;
  }
}

// One comparison covers both cases, because a job made from a template takes the template's id as
// its own.
bool CaJobs::idBusy(uint32_t id) const {
  for (const CaJob* j : jobs_)
    if (j->id == id) return true;
  return false;
}

bool CaJobs::reserveId(uint32_t& id) const { return store_.nextFreeId(id); }

// Refuses what could not be signed and completes the object on the way: it may set the key usage,
// the validity and caId. Three cases run through it: a self-signed CA, a CA below another CA, and
// an issued certificate.
zl::message CaJobs::check(CertObject& obj, const zl::message& req, CertObject* tpl) {
  bool useCaValidity = req.get(kUseCaValidity, false);
  if (obj.kind == KIND_CA) {
    if (obj.keyOnCard) return zl::errorMsg(ERR_FAILED, "no smart card device present");
    if (obj.params.keyUsage == 0) obj.params.keyUsage = kCaUsage;
    if (!obj.crlHosts.empty() && !(obj.params.keyUsage & kUsageCrlSign))
      return zl::failedMsg("wrong CA key usage with CRL");
  }
  CertObject* ca = obj.caId != kNone ? store_.object(obj.caId) : nullptr;
  // A caId that names something other than a CA counts as none. An issued certificate is then
  // refused, while a CA becomes self-signed.
  if (ca && ca->kind != KIND_CA) ca = nullptr;
  if (obj.kind == KIND_ISSUED && !ca) return zl::errorMsg(ERR_NOTFOUND, "CA not found");
  if (ca) {
    if (obj.kind == KIND_CA && !(obj.params.keyUsage & kUsageKeyCertSign))
      return zl::failedMsg("Wrong key usage for CA");
    if (!ca->hasKey()) return zl::failedMsg("CA needs private key for signing");
    // Issued certificates are held to the limits here; a CA, with or without a parent, reaches the
    // same test at the end.
    if (obj.kind == KIND_ISSUED) {
      zl::message err = checkTemplateLimits(obj.params);
      if (zl::isError(err)) return err;
    }
    if (validSameSubject(store_, *ca, obj))
      return zl::errorMsg(ERR_EXISTS, "certificate with the same subject exists!");
    if (obj.params.sameSubject(ca->params))
      return zl::errorMsg(ERR_EXISTS, "certificate cannot have same subject as issuer!");
    if (useCaValidity) {
      obj.params.notBefore = ca->params.notBefore;
      obj.params.notAfter = ca->params.notAfter;
      obj.params.days = ca->params.days;
    }
  } else {
    obj.caId = kNone;
    if (useCaValidity) {
      // The start is 1 and not 0, because createCertBase takes a 0 in either date as unset and
      // would work out both again from the current time and days.
      obj.params.notBefore = 1;
      obj.params.notAfter = kValidityCap;
      obj.params.days = 24854;
    }
  }
  if (obj.kind == KIND_CA) return checkTemplateLimits(obj.params);
  (void)tpl;
  return zl::message();
}

// Everything that can be refused at once is refused before the worker is asked. A request without
// a name gets an early reply with the id and the result later; a named one gets only the result.
zl::message CaJobs::add(const zl::message& req) {
  cerr << "add ca/issued" << endl;
  string name = req.get(STD_NAME, string());
  CertObject* tpl = store_.templateById(req.get(STD_ID, kNone));
  CertObject* sameName = name.empty() ? nullptr : store_.byName(name);
  if (tpl && tpl->busy) return zl::failedMsg("Template is already being used!");
  // The template itself may already carry the name, since finish removes it before the certificate
  // goes in.
  if (sameName && sameName != tpl) return zl::errorMsg(ERR_FAILED, "name must be unique!");

  CaJob* job = new CaJob;
  job->request = req;
  CertParams params;
  if (tpl) {
    params = tpl->params;
    job->templateId = tpl->id();
    job->id = tpl->id();
  } else if (!reserveId(job->id)) {
    delete job;
    return zl::errorMsg(ERR_FAILED, "no free id");
  }
  // The request is loaded over the template's values, and the kind is then chosen from the merged
  // key usage: with kUsageKeyCertSign it is a CA, otherwise an issued certificate.
  params.load(req, 0);
  CertObject* obj = new CertObject((params.keyUsage & kUsageKeyCertSign) ? KIND_CA : KIND_ISSUED);
  obj->params = params;
  obj->label = tpl ? tpl->label : string();
  if (!name.empty()) obj->label = name;
  // The id is needed long before the object enters the table: onKey encrypts the private key under
  // it and puts it in the CRL address.
  obj->setId(job->id);
  // The local-CA fields a request may carry.
  obj->caId = req.get(kCaId, kNone);
  if (const vector<string>* hosts = req.find(kCrlHosts)) obj->crlHosts = *hosts;
  obj->keyOnCard = req.get(kKeyOnCard, false);
  job->obj = obj;

  zl::message err = check(*obj, req, tpl);
  if (zl::isError(err)) {
    delete obj;
    delete job;
    return err;
  }
  // Marked only after the checks have passed, so the error returns above have nothing to undo.
  if (tpl) tpl->busy = true;
  jobs_.push_back(job);
  if (store_.looper()) store_.looper()->setupLeave(0);

  zl::message ask;
  ask.set(SYS_TO, vector<unsigned>{kWorkerService, kWorkerHandler});
  ask.set(SYS_CMD, 2u);
  // A curve takes precedence over a size: with curve 0 and keySize 2048 the worker is sent 2048.
  ask.set(zl::u32_id(103), obj->params.curve ? obj->params.curve : obj->params.keySize);
  job->postId = store_.postMessage(ask, kWorkerTimeoutMs, [this, job](const zl::message& reply) { onKey(job, reply); });
  if (name.empty()) {
    zl::message first;
    first.set(STD_ID, job->id);
    return first;
  }
  return zl::Handler::noReply();
}

// Runs when the post for the key ends. Each path reaches finish exactly once, and finish deletes
// the job, so neither job nor obj may be touched afterwards.
void CaJobs::onKey(CaJob* job, const zl::message& reply) {
  job->postId = 0xffffffffu;
  if (zl::isError(reply)) {
    cerr << "key generation failed: " << zl::getError(reply) << endl;
    finish(job, reply);
    return;
  }
  vector<unsigned char> der = reply.get(kKeyDer, vector<unsigned char>());
  EVP_PKEY* key = parsePrivateKeyDer(der);
  CertObject& obj = *job->obj;
  zl::message err;
  if (!key) {
    err = zl::failedMsg("failed to generate key");
  } else if (obj.kind == KIND_CA && obj.caId == kNone) {
    store_.nameIfEmpty(obj, string());
    string crl =
        obj.crlHosts.empty() ? string() : zl::str("URI:http://%s/crl/%u.crl", obj.crlHosts[0].c_str(), obj.id());
    X509* cert = createSelfSignedCert(obj.params, crl, key, obj.params.keyUsage);
    if (!cert) {
      err = zl::errorMsg(ERR_FAILED, "failed to generate certificate");
    } else {
      // Set after signing, so this serial number is in the stored parameters but not in the
      // subject that was signed.
      obj.params.subject.set(SubjectName::SERIAL_NUMBER, serialHex(cert));
      X509_free(cert);
      // createSelfSignedCert does not store the key, so it is done here; without it the new CA
      // could not sign later.
      if (!encryptKey(obj.id(), key, obj.params.keyAtRest))
        err = zl::errorMsg(ERR_FAILED, "cannot convert fingerprint");
      else
        infoLog() << "generated CA certificate: " << obj.label << endl;
    }
  } else {
    // The CA is looked up again by id, as it may have been removed while the worker was busy.
    CertObject* ca = store_.object(obj.caId);
    if (!ca || ca->kind != KIND_CA) {
      err = zl::errorMsg(ERR_NOTFOUND, "CA not found");
    } else {
      err = createCert(obj, *ca, key);
      if (!zl::isError(err)) {
        store_.nameIfEmpty(obj, string());
        store_.changed(ca);
      }
    }
  }
  EVP_PKEY_free(key);
  finish(job, err);
}

// The job leaves the list first, so idBusy no longer reports its id while the store takes the
// object in.
void CaJobs::finish(CaJob* job, const zl::message& result) {
  for (unsigned i = 0; i < jobs_.size(); ++i)
    if (jobs_[i] == job) {
      jobs_.erase(jobs_.begin() + i);
      break;
    }
  // Looked up by id and not through a kept pointer, since the template may no longer exist.
  CertObject* tpl = job->templateId != kNone ? store_.templateById(job->templateId) : nullptr;
  if (tpl) tpl->busy = false;
  zl::message reply = result;
  if (!zl::isError(result)) {
    CertObject* obj = job->obj;
    // Ownership moves out of the job here, which turns the delete at the end into a no-op; on
    // failure that delete frees the object.
    job->obj = nullptr;
    // The certificate takes over the template's id, so the template has to go before addWithId.
    if (tpl) store_.remove(tpl);
    if (!store_.addWithId(obj, job->id)) {
      delete obj;
      reply = zl::errorMsg(ERR_FAILED, "no free id");
    } else {
      store_.claimId(job->id);
      writeCertFile(*obj);
      if (obj->kind == KIND_CA) {
        // A CRL that cannot be built is only logged: the certificate exists by now and the reply
        // still reports success.
        zl::message crl = rebuildCaCrl(store_, *obj);
        if (zl::isError(crl)) cout << "CRL: " << zl::getError(crl) << endl;
      }
      store_.afterAdd(obj);
      store_.syncTrust(*obj);
      reply = zl::message();
      obj->save(reply, kFormParamsOnly);
      reply.set(STD_ID, obj->id());
      reply.set(zl::raw_id(129), obj->params.certDer);
    }
  }
  store_.replyMessage(job->request, reply);
  delete job->obj;
  delete job;
}

}  // namespace vossa
