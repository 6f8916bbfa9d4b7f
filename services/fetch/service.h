// The fetch tool's looper: the start, stop and poll commands and the task
// table (ids 1-100).
#pragma once

#include "core/vector.h"
#include "platform/qhttp/resolve.h"
#include "platform/qmsg/allocator.h"
#include "platform/qmsg/looper.h"
#include "services/fetch/task.h"

namespace fetch {

class FetchLooper : public zl::Looper {
 public:
  FetchLooper();
  ~FetchLooper() override;

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  // A start waiting for the server's name to resolve.
  struct PendingStart {
    uint32_t id = zl::Allocator::NONE;
    TaskSpec spec;
    http::HostResolver resolver;
    explicit PendingStart(zl::Handler* owner) : resolver(owner) {}
  };
  struct Entry {
    uint32_t id;
    Get* task;
  };

  zl::message cmdStart(const zl::message& req, unsigned cmd);
  zl::message cmdStop(const zl::message& req);
  zl::message cmdPoll(const zl::message& req);
  // Makes and starts the task; the reply, or noReply() when it comes later.
  zl::message launch(uint32_t id, TaskSpec&& spec);
  zl::message startError(uint32_t id, unsigned cmd, const string& text);
  void onResolved(PendingStart* p, const vector<IPAddr6>& addrs);
  int findTask(uint32_t id) const;

  zl::Allocator ids_;
  vector<Entry> tasks_;  // ascending id
  vector<PendingStart*> pending_;
};

}  // namespace fetch
