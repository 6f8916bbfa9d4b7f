/*
 * Drives one FileImport for each request through its list of files. advance works until the list
 * ends or a PKCS#12 file goes to the worker; onOpened takes the worker's answer and calls advance
 * again. finish builds the reply, which start returns if no file had to wait and onOpened sends
 * otherwise. finish also deletes the job, so its pointer must not be used afterwards.
 */
#include "services/vossa/store/import_jobs.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/iostream.h"
#include "platform/qcrypt/pkcs12.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/store/file_import.h"
#include "services/vossa/worker.h"

namespace vossa {

namespace {

const zl::raw_id kFileDer(202);
const zl::string_id kPassphrase(16);
const zl::raw_array_id kCertDers(129);
const zl::raw_array_id kKeyDers(143);

// The caller owns the key; bytes that are not PKCS#8 give null.
EVP_PKEY* keyFromPkcs8(const vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

}  // namespace

ImportJobs::~ImportJobs() {
  for (ImportJob* j : jobs_) {
    // The callback of a waiting post holds both this object and the job, so it is cancelled before
    // the job goes.
    if (j->postId != 0xffffffffu) store_.cancelPost(j->postId);
    delete j->run;
    delete j;
  }
}

zl::message ImportJobs::start(const zl::message& req, const vector<string>& paths, const vector<string>& shown,
                              bool directory) {
  ImportJob* job = new ImportJob;
  job->request = req;
  // A directory run ignores the request's name, so that each object is named after its own file.
  job->run = new FileImport(store_, directory ? string() : req.get(STD_NAME, string()),
                            req.get(kPassphrase, string()));
  job->paths = paths;
  job->shown = shown;
  job->directory = directory;
  jobs_.push_back(job);
  if (!advance(job)) return zl::Handler::noReply();
  return finish(job);
}

bool ImportJobs::advance(ImportJob* job) {
  while (job->next < job->paths.size()) {
    // The index moves on before the file is handled, so a resumed run starts with the following
    // file. While file 0 is with the worker, next is 1 and onOpened finds the name at 1 - 1 = 0.
    unsigned i = job->next++;
    vector<unsigned char> bytes = zl::readFile(job->paths[i]);
    // An unreadable or empty file is passed over and raises no counter.
    if (bytes.empty()) continue;
    if (!qcrypt::PKCS12PFX::parse(bytes)) {
      job->run->importBytes(bytes, job->shown[i]);
      continue;
    }
    cout << "import pkcs12" << endl;
    zl::message ask;
    ask.set(SYS_TO, vector<unsigned>{kWorkerService, kWorkerHandler});
    ask.set(SYS_CMD, 3u);
    ask.set(kFileDer, bytes);
    ask.set(kPassphrase, job->request.get(kPassphrase, string()));
    job->postId = store_.postMessage(ask, kOpenTimeoutMs, [this, job](const zl::message& r) { onOpened(job, r); });
    return false;
  }
  return true;
}

void ImportJobs::onOpened(ImportJob* job, const zl::message& reply) {
  // The post is over, so the destructor must not cancel it; advance may set a new id below.
  job->postId = 0xffffffffu;
  const string& shown = job->shown[job->next - 1];
  if (zl::isError(reply)) {
    string why = zl::getError(reply);
    job->run->notOpened(shown, why.empty() ? string("the worker did not answer") : why);
  } else {
    vector<EVP_PKEY*> keys;
    for (const vector<unsigned char>& der : reply.get(kKeyDers, vector<vector<unsigned char>>()))
      if (EVP_PKEY* k = keyFromPkcs8(der)) keys.push_back(k);
    job->run->importOpened(reply.get(kCertDers, vector<vector<unsigned char>>()), keys, shown);
    // Keys that had to wait hold their own reference in the run, so these can be released.
    for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
  }
  if (!advance(job)) return;
  // finish deletes the job together with its request, so the request is copied first.
  zl::message request = job->request;
  store_.replyMessage(request, finish(job));
}

zl::message ImportJobs::finish(ImportJob* job) {
  for (unsigned i = 0; i < jobs_.size(); ++i)
    if (jobs_[i] == job) {
      jobs_.erase(jobs_.begin() + i);
      break;
    }
  // This must come before the reply is built, since it still changes the key counters.
  if (job->directory) job->run->finishKeys();
  zl::message reply = job->run->reply();
  delete job->run;
  delete job;
  return reply;
}

}  // namespace vossa
