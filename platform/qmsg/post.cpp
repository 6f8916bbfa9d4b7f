#include "platform/qmsg/post.h"

#include "platform/qmsg/looper.h"

namespace zl {

unsigned Post::post(Handler* via, message msg, unsigned timeoutMs,
                    function<void(const message&)> cb) {
  cancel();
  Handler* h = via ? via : static_cast<Handler*>(getLooper());
  if (!h) return NONE;
  loop_ = h->looper() ? h->looper() : getLooper();
  // The id is known only after postMessage returns; the callback runs later,
  // from the loop, so it always sees it set.
  unsigned* slot = &id_;
  unsigned id = h->postMessage(static_cast<message&&>(msg), timeoutMs,
                               [slot, cb](const message& reply) {
                                 *slot = NONE;
                                 // Nothing of the Post is touched after this
                                 // call: it may destroy the Post.
                                 if (cb) cb(reply);
                               });
  id_ = id;
  if (id == NONE) loop_ = nullptr;
  return id;
}

void Post::cancel() {
  if (id_ == NONE) return;
  unsigned id = id_;
  id_ = NONE;
  if (loop_) loop_->cancel(id);
  loop_ = nullptr;
}

bool Post::pending() const { return id_ != NONE && loop_ && loop_->pending(id_); }

}  // namespace zl
