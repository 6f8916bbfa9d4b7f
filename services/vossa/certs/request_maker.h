// Certificate requests (PKCS#10) made from a parameter set and a key, and
// the request jobs of commands 2 and 6: a key from the worker, then the
// request and key in the reply (2, the key encrypted under the request's
// passphrase) or in user files (6).
#pragma once

#include <openssl/x509.h>

#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/vossa/certs/cert_params.h"

namespace vossa {

class CertStore;

// The signed request (the caller frees it), or null.
X509_REQ* createRequest(const CertParams& params, EVP_PKEY* key);

class RequestJobs {
 public:
  explicit RequestJobs(CertStore& store) : store_(store) {}
  ~RequestJobs();

  zl::message fromParameters(const zl::message& req);  // command 2
  zl::message fromTemplate(const zl::message& req);    // command 6
  bool idBusy(uint32_t id) const;

 private:
  struct Job {
    zl::message request;
    CertParams params;
    uint32_t templateId = 0xffffffffu;
    string keyFile, requestFile, passphrase;
    bool toFiles = false;
    unsigned postId = 0xffffffffu;
  };
  zl::message start(Job* job);
  void onKey(Job* job, const zl::message& reply);
  zl::message writeFiles(Job& job, EVP_PKEY* key, X509_REQ* request);
  zl::message inReply(Job& job, EVP_PKEY* key, X509_REQ* request);

  CertStore& store_;
  vector<Job*> jobs_;
};

}  // namespace vossa
