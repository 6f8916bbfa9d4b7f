// File imports of command 1 as jobs: the files of a run are taken in order
// on the loop, except that each PKCS#12 file is opened by the worker [75,8]
// (its MAC and key derivations can take seconds at legal iteration
// counts), so the loop keeps answering meanwhile. The run goes on when the
// worker answers, and its reply goes out when the last file is done.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace vossa {

class CertStore;
class FileImport;

// How long the worker may take for one PKCS#12 file (well above the
// iteration bound's cost on small routers).
const unsigned kOpenTimeoutMs = 120000;

struct ImportJob {
  zl::message request;
  FileImport* run = nullptr;
  vector<string> paths;  // real paths
  vector<string> shown;  // the names the objects are named after
  unsigned next = 0;
  bool directory = false;  // keys without certificates are tried at the end
  unsigned postId = 0xffffffffu;
};

class ImportJobs {
 public:
  explicit ImportJobs(CertStore& store) : store_(store) {}
  ~ImportJobs();

  // Imports the files with the request's name and passphrase; the reply,
  // or noReply while a PKCS#12 file is with the worker.
  zl::message start(const zl::message& req, const vector<string>& paths, const vector<string>& shown,
                    bool directory);

 private:
  // Goes on with the job's files; false while the worker has one.
  bool advance(ImportJob* job);
  void onOpened(ImportJob* job, const zl::message& reply);
  zl::message finish(ImportJob* job);

  CertStore& store_;
  vector<ImportJob*> jobs_;
};

}  // namespace vossa
