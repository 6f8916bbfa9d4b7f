// Handler 8 of the key-generation worker (the same program run under a name
// holding "vossa-worker", bus service 75), so that RSA generation never
// blocks the main instance's loop.
//   cmd 1  202 key DER given: empty reply when it is an RSA or EC private
//          key; without 202: 202 = a new key of 103 (default 2048)
//   cmd 2  202 = a new key of 103 (default 2048)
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
