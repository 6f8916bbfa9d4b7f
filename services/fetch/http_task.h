// The HTTP and HTTPS task: the request is made by the platform's HttpClient;
// its callbacks drive the task's status and output.
#pragma once

#include "platform/qhttp/auth.h"
#include "platform/qhttp/http_client.h"
#include "services/fetch/task.h"

namespace fetch {

class HttpTask : public Get {
 public:
  HttpTask(zl::Handler* owner, TaskSpec&& spec);
  ~HttpTask() override;
  void start() override;

 protected:
  void cleanup() override;
  void pauseInput() override;
  void resumeInput() override;

 private:
  void begin();
  void onState(unsigned state);
  bool onData(const char* p, unsigned n);
  bool beginBody();
  long moveBody(int fd, uint64_t max);
  void onResult(const http::HttpResponse& r);

  http::HttpClient client_;
  http::HttpAuthMngr auth_;
  unsigned devPost_ = 0xffffffffu;
  bool gotData_ = false;
};

}  // namespace fetch
