// The numbered commands of the store [19,1]:
//   2  a request and its key (encrypted under 104) from parameters
//   6  request and key files from a template (101 key file, 106 request
//      file, 104 passphrase of the key file)
//   1  import: a DER certificate (129) with its key (143), a user file (10)
//      or the package directory; 16 passphrase
//   3  the certificate with its key at rest and the key that opens it, for
//      requests made by the system
//   5  export to the user files (PEM, or PKCS#12 with bool 0)
//   7, 8  smart-card PIN checks (no device is driven)
//   9  a new local CA or issued certificate, its key from the worker
//   10, 11  cancel and progress of a job
//   13 parse a request (1 DER); 14 the trust chain of an object
#pragma once

#include "core/function.h"
#include "platform/qmsg/message.h"
#include "services/vossa/ca/ca_jobs.h"
#include "services/vossa/certs/request_maker.h"
#include "services/vossa/store/import_jobs.h"

namespace vossa {

class CertStore;

class StoreCommands {
 public:
  explicit StoreCommands(CertStore& store) : store_(store), jobs_(store), requests_(store), imports_(store) {}

  zl::message handle(const zl::message& req, unsigned cmd);
  // A job holds the id (a template or a reserved id).
  bool idBusy(uint32_t id) const { return jobs_.idBusy(id) || requests_.idBusy(id); }
  // Command 12, add a SCEP client, is the SCEP client handler's.
  void setScepAdd(function<zl::message(const zl::message&)> add) { scepAdd_ = add; }

 private:
  zl::message import(const zl::message& req);
  zl::message importFiles(const zl::message& req);
  zl::message certAndKey(const zl::message& req);
  zl::message card(const zl::message& req, unsigned cmd);
  zl::message progress(const zl::message& req);
  zl::message parseRequest(const zl::message& req);
  zl::message trustChain(const zl::message& req);

  CertStore& store_;
  CaJobs jobs_;
  RequestJobs requests_;
  ImportJobs imports_;
  unsigned spinner_ = 0;
  function<zl::message(const zl::message&)> scepAdd_;
};

}  // namespace vossa
