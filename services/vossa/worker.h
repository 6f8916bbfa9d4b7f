// Handler 8 of the worker (the same program run under a name holding
// "vossa-worker", bus service 75), so that RSA generation and the key
// derivation of PKCS#12 imports never block the main instance's loop.
//   cmd 1  202 key DER given: empty reply when it is an RSA or EC private
//          key; without 202: 202 = a new key of 103 (default 2048)
//   cmd 2  202 = a new key of 103 (default 2048)
//   cmd 3  opens the PKCS#12 file 202 with the passphrase 16: 129 = its
//          certificates (DER), 143 = its private keys (PKCS#8 DER); a
//          failure reply saying why (wrong passphrase, damaged file, too
//          many iterations) otherwise. The key derivation of an import
//          runs here, off the main instance's loop.
#pragma once

#include "platform/qmsg/handler.h"

namespace vossa {

const unsigned kWorkerService = 75;
const unsigned kWorkerHandler = 8;

class KeyWorker : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
};

}  // namespace vossa
