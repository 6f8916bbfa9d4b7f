// zl::Post: one pending bus request owned by an object.
//
// post() sends a request the way Handler::postMessage does (time-out in
// milliseconds, 0 or NO_TIMEOUT = none; the callback runs once, from the
// loop, with the reply or an error reply) and keeps it; a request still
// pending is cancelled first. cancel() and the destructor cancel the pending
// request, so its callback never runs afterwards. The object may be
// destroyed from inside its own callback, and may outlive the handler it
// sent through (that handler's destruction cancels the request).
#pragma once

#include "core/function.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

namespace zl {

class Looper;

class Post {
 public:
  enum : unsigned { NONE = 0xffffffffu };

  Post() = default;
  ~Post() { cancel(); }
  Post(const Post&) = delete;
  Post& operator=(const Post&) = delete;

  // Sends through `via` (null: the process's looper). Returns the post id;
  // NONE when there is no loop to send with (the callback never runs).
  unsigned post(Handler* via, message msg, unsigned timeoutMs,
                function<void(const message&)> cb);
  unsigned post(message msg, unsigned timeoutMs, function<void(const message&)> cb) {
    return post(nullptr, static_cast<message&&>(msg), timeoutMs,
                static_cast<function<void(const message&)>&&>(cb));
  }
  void cancel();
  // True from post() until the callback runs or the request is cancelled.
  bool pending() const;
  unsigned id() const { return id_; }

 private:
  Looper* loop_ = nullptr;  // cancels and asks (outlives the handlers)
  unsigned id_ = NONE;
};

}  // namespace zl
