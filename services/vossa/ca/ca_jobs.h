// Certificate generation jobs: a key asked from the worker [75,8] for a new
// local CA or issued certificate (command 9). A job keeps its template (or
// its reserved id) busy until the worker answers, the post times out, or
// the worker goes away; then the certificate is made or the job fails, and
// the template is free again.
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace vossa {

class CertStore;
class CertObject;

// How long a key may take in the worker (RSA keys of 8192 bits and more
// take minutes on small routers).
const unsigned kWorkerTimeoutMs = 300000;

struct CaJob {
  zl::message request;
  CertObject* obj = nullptr;  // owned until it enters the table
  uint32_t templateId = 0xffffffffu;
  uint32_t id = 0;  // the id the object takes
  unsigned postId = 0xffffffffu;
};

class CaJobs {
 public:
  explicit CaJobs(CertStore& store) : store_(store) {}
  ~CaJobs();

  // Command 9: checks the request, starts the job; the reply (or noReply).
  zl::message add(const zl::message& req);
  // True while a job uses the id (a reserved id or a template).
  bool idBusy(uint32_t id) const;

 private:
  zl::message check(CertObject& obj, const zl::message& req, CertObject* tpl);
  void onKey(CaJob* job, const zl::message& reply);
  void finish(CaJob* job, const zl::message& reply);
  bool reserveId(uint32_t& id) const;

  CertStore& store_;
  vector<CaJob*> jobs_;
};

}  // namespace vossa
