/*
 * Produces PKCS#10 certificate requests together with a newly generated key, without waiting for
 * the key. fromParameters and fromTemplate fill a Job, and start asks the worker for a key. The
 * answer arrives in onKey, which builds the request and delivers it through writeFiles or inReply.
 * The Job keeps the original message so that the late reply can be addressed. From start until
 * onKey the job list owns the Job, and a template stays marked busy for the same time.
 */
#include "services/vossa/certs/request_maker.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include "core/iostream.h"
#include "platform/qcrypt/init.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/vossa/ca/ca_jobs.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/dirs.h"
#include "services/vossa/certs/keygen.h"
#include "services/vossa/logs.h"
#include "services/vossa/worker.h"

namespace vossa {

namespace {

const zl::string_id kKeyFile(101);
const zl::string_id kPassphrase(104);
const zl::string_id kRequestFile(106);
const unsigned kMinPassphrase = 8;

// Empty text counts as success and adds nothing, so an optional attribute needs no test at the
// call.
bool addAttribute(X509_REQ* req, int nid, const string& text) {
  return text.empty() ||
         X509_REQ_add1_attr_by_NID(req, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text.data()),
                                   int(text.size())) == 1;
}

string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? string(data, unsigned(n)) : string();
}

}  // namespace

// Puts the public half of key into the request and signs with the private half. The key stays with
// the caller, who also frees the returned request.
X509_REQ* createRequest(const CertParams& p, EVP_PKEY* key) {
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = subjectName(p);
  const EVP_MD* md = digestOf(p.digest);
  // Version number 0 denotes version 1, the one PKCS#10 defines.
  bool ok = req && name && md && X509_REQ_set_version(req, 0) == 1 && X509_REQ_set_subject_name(req, name) == 1;
  // The request holds its own copy of the name, so this one is freed whether or not the steps
  // above succeeded.
  X509_NAME_free(name);
  if (ok) {
    // Plain ASCII types for the attributes, UTF-8 for what follows.
    ASN1_STRING_set_default_mask_asc("nombstr");
    // The string mask is global to the library. A failure here therefore only clears ok, and the
    // UTF-8 setting below is restored in either case.
    ok = addAttribute(req, NID_pkcs9_challengePassword, p.challengePassword) &&
         addAttribute(req, NID_pkcs9_unstructuredName, p.unstructuredName);
    ASN1_STRING_set_default_mask_asc("utf8only");
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, nullptr, nullptr, req, nullptr, 0);
  string alts;
  // Builds a list such as "DNS:a,email:b". Unknown kinds are passed over, since their text has no
  // prefix.
  for (const AltName& a : p.altNames)
    if (a.kind >= 1 && a.kind <= 3) alts += string(alts.empty() ? "" : ",") + a.text();
  struct Ext {
    int nid;
    string value;
  };
  string purposes = extendedUsageText(p.keyUsage);
  const Ext wanted[] = {{NID_subject_alt_name, alts},
                        {NID_key_usage, (p.keyUsage & 0xffff) ? "critical," + usageText(p.keyUsage) : string()},
                        {NID_ext_key_usage, purposes}};
  for (const Ext& e : wanted) {
    if (e.value.empty()) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value.c_str());
    // The stack takes over each extension, and sk_X509_EXTENSION_pop_free releases them together
    // once the request has its encoded copy.
    if (ext)
      sk_X509_EXTENSION_push(exts, ext);
    else
      ok = false;
  }
  if (ok && sk_X509_EXTENSION_num(exts) > 0) ok = X509_REQ_add_extensions(req, exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers the subject, attributes and public key; a
  // later change would invalidate it.
  ok = ok && X509_REQ_set_pubkey(req, key) == 1 && X509_REQ_sign(req, key, md) > 0;
  if (!ok) {
    qcrypt::printErrors(cerr, "createRequest");
    X509_REQ_free(req);
    return nullptr;
  }
  return req;
}

RequestJobs::~RequestJobs() {
  for (Job* j : jobs_) delete j;
}

bool RequestJobs::idBusy(uint32_t id) const {
  for (const Job* j : jobs_)
    if (j->templateId == id) return true;
  return false;
}

zl::message RequestJobs::fromParameters(const zl::message& req) {
  cerr << "generaterequest" << endl;
  qcrypt::clearErrors();
  Job* job = new Job;
  job->request = req;
  // Flags 0 restrict the message to the keys a user may give.
  job->params.load(req, 0);
  if (job->params.digest == 0) job->params.digest = kDigestSha256;
  job->passphrase = req.get(kPassphrase, string());
  // The key leaves only encrypted under the caller's passphrase.
  if (job->passphrase.size() < kMinPassphrase) {
    delete job;
    return zl::errorMsg(ERR_FAILED, "a passphrase of at least 8 chars must protect the private key!");
  }
  start(job);
  // The real answer is sent by onKey once the worker has delivered the key.
  return zl::Handler::noReply();
}

// The caller gets two messages: the template's id at once, and the outcome from onKey later.
zl::message RequestJobs::fromTemplate(const zl::message& req) {
  CertObject* tpl = store_.templateById(req.get(STD_ID, kNone));
  if (!tpl) return zl::errorMsg(ERR_NOTFOUND, "");
  if (tpl->busy) return zl::errorMsg(ERR_BUSY, "");
  Job* job = new Job;
  job->request = req;
  // The request is laid over a copy, so its values apply to this job and the stored template stays
  // unchanged.
  job->params = tpl->params;
  job->params.load(req, 0);
  if (job->params.digest == 0) job->params.digest = kDigestSha256;
  job->passphrase = req.get(kPassphrase, string());
  job->keyFile = lookupUserFile(req.get(kKeyFile, string("certificate-request_key.pem")));
  job->requestFile = lookupUserFile(req.get(kRequestFile, string("certificate-request.pem")));
  if (job->keyFile.empty() || job->requestFile.empty()) {
    delete job;
    return zl::failedMsg("bad file name");
  }
  job->toFiles = true;
  job->templateId = tpl->id();
  // Set only after the last early return, because onKey is what clears it again and a refused
  // request never gets there.
  tpl->busy = true;
  start(job);
  zl::message first;
  first.set(STD_ID, tpl->id());
  return first;
}

// Takes ownership of the job. The returned message is empty and both callers ignore it.
zl::message RequestJobs::start(Job* job) {
  jobs_.push_back(job);
  if (store_.looper()) store_.looper()->setupLeave(0);
  zl::message ask;
  ask.set(SYS_TO, vector<unsigned>{kWorkerService, kWorkerHandler});
  ask.set(SYS_CMD, 2u);
  // The same convention as generateKey: a curve NID such as 415, or an RSA size such as 2048.
  ask.set(zl::u32_id(103), job->params.curve ? job->params.curve : job->params.keySize);
  // The callback holds plain pointers, so both this object and the job must still exist when the
  // reply arrives.
  job->postId = store_.postMessage(ask, kWorkerTimeoutMs, [this, job](const zl::message& reply) { onKey(job, reply); });
  return zl::message();
}

void RequestJobs::onKey(Job* job, const zl::message& reply) {
  // The job leaves the list before anything else happens, so the destructor cannot delete it a
  // second time.
  for (unsigned i = 0; i < jobs_.size(); ++i)
    if (jobs_[i] == job) {
      jobs_.erase(jobs_.begin() + i);
      break;
    }
  // The template is looked up again by id, since it may have been removed while the worker was
  // busy.
  if (CertObject* tpl = store_.templateById(job->templateId)) tpl->busy = false;
  zl::message result;
  EVP_PKEY* key =
      zl::isError(reply) ? nullptr : parsePrivateKeyDer(reply.get(zl::raw_id(202), vector<unsigned char>()));
  if (zl::isError(reply)) {
    result = reply;
  } else if (!key) {
    result = zl::failedMsg("no private key");
  } else {
    X509_REQ* request = createRequest(job->params, key);
    if (!request)
      result = zl::errorMsg(ERR_FAILED, "failed to create certificate request");
    else
      result = job->toFiles ? writeFiles(*job, key, request) : inReply(*job, key, request);
    // Freeing null is allowed, so the failed case needs no branch of its own; the same holds for
    // the key below.
    X509_REQ_free(request);
  }
  EVP_PKEY_free(key);
  // Must come before the delete, as the job holds the message being answered.
  store_.replyMessage(job->request, result);
  delete job;
}

// Writes the key file first and the request second, so a request file is not produced when its key
// could not be saved.
zl::message RequestJobs::writeFiles(Job& job, EVP_PKEY* key, X509_REQ* request) {
  BIO* bio = BIO_new(BIO_s_mem());
  const EVP_CIPHER* cipher = job.passphrase.empty() ? nullptr : EVP_des_ede3_cbc();
  bool ok = bio && PEM_write_bio_PrivateKey_traditional(bio, key, cipher,
                                                        reinterpret_cast<const unsigned char*>(job.passphrase.data()),
                                                        int(job.passphrase.size()), nullptr, nullptr) == 1;
  string pem = ok ? bioText(bio) : string();
  BIO_free(bio);
  if (!ok) {
    qcrypt::printErrors(cerr, "generateRequest");
    return zl::errorMsg(ERR_FAILED, "failed to write private key file");
  }
  if (!writePrivateFile(job.keyFile, pem.data(), pem.size()))
    return zl::errorMsg(ERR_FAILED, "failed to open private key file");
  bio = BIO_new(BIO_s_mem());
  ok = bio && PEM_write_bio_X509_REQ(bio, request) == 1;
  pem = ok ? bioText(bio) : string();
  BIO_free(bio);
  if (!ok) return zl::errorMsg(ERR_FAILED, "failed to write request file");
  if (!zl::writeFile(job.requestFile, pem)) return zl::errorMsg(ERR_FAILED, "failed to open request file");
  infoLog() << "certificate request file " << job.requestFile << " and private key file " << job.keyFile << " created"
            << endl;
  return zl::message();
}

zl::message RequestJobs::inReply(Job& job, EVP_PKEY* key, X509_REQ* request) {
  // PKCS#8 EncryptedPrivateKeyInfo under the passphrase (AES-256-CBC).
  BIO* bio = BIO_new(BIO_s_mem());
  bool ok = bio && i2d_PKCS8PrivateKey_bio(bio, key, EVP_aes_256_cbc(), const_cast<char*>(job.passphrase.c_str()),
                                           int(job.passphrase.size()), nullptr, nullptr) == 1;
  // The string serves as a byte buffer here: it is built with an explicit length, so zero bytes in
  // the DER survive.
  string keyDer = ok ? bioText(bio) : string();
  BIO_free(bio);
  if (keyDer.empty()) return zl::errorMsg(ERR_FAILED, "failed to prepare key");
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself; it is freed after the copy into the reply.
  int n = i2d_X509_REQ(request, &der);
  if (n <= 0) return zl::errorMsg(ERR_FAILED, "failed to prepare certificate request");
  zl::message reply;
  // The same numbers as kKey and kCert in cert_params.cpp, but here 129 carries the request and
  // not a certificate.
  reply.set(zl::raw_id(143), vector<unsigned char>(keyDer.begin(), keyDer.end()));
  reply.set(zl::raw_id(129), vector<unsigned char>(der, der + n));
  OPENSSL_free(der);
  return reply;
}

}  // namespace vossa
