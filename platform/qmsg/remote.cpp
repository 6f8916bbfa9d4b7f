/*
 * Posts an add request and keeps its state on the heap, where both the object and the reply
 * callback can reach it. The reply records the id and goes to the result callback. Whichever comes
 * last, reply or destructor, sends the removal if the add succeeded and frees the state.
 */
#include "platform/qmsg/remote.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace zl {

// Shared with the pending reply callback, which outlives the object when
// the reply comes after its destruction.
struct RemoteObject::State {
  Handler* via;
  vector<unsigned> to;
  unsigned removeCmd;
  function<void(const message&)> cb;
  unsigned post = 0xffffffffu;
  unsigned id = 0xffffffffu;
  bool added = false;
  bool orphaned = false;

  void sendRemove() {
    message m;
    m.set(SYS_TO, to);
    m.set(STD_ID, id);
    via->sendCmd(static_cast<message&&>(m), removeCmd);
  }
};

RemoteObject::RemoteObject(const message& addMsg, function<void(const message&)> cb,
                           unsigned removeCmd, Handler* via)
    : state_(new State) {
  state_->via = via ? via : getLooper();
  state_->to = addMsg.get(SYS_TO);
  state_->removeCmd = removeCmd;
  state_->cb = static_cast<function<void(const message&)>&&>(cb);
  // With no handler nothing is posted, and post keeps its idle value, so the destructor frees the
  // state at once.
  if (!state_->via) return;
  State* st = state_;
  st->post = st->via->postMessage(addMsg, ADD_TIMEOUT_MS, [st](const message& reply) {
    // No reply is pending from here on, so a later destructor does the cleanup itself.
    st->post = 0xffffffffu;
    if (!isError(reply) && reply.has(STD_ID)) {
      st->id = reply.get(STD_ID, 0xffffffffu);
      st->added = true;
    }
    if (st->orphaned) {
      if (st->added) st->sendRemove();
      delete st;
      return;
    }
    if (st->cb) st->cb(reply);
  });
}

RemoteObject::~RemoteObject() {
  if (state_->post != 0xffffffffu) {
    state_->orphaned = true;  // removed when the reply arrives
    // Releases what the callback captured now instead of when the reply comes.
    state_->cb = function<void(const message&)>();
    return;
  }
  if (state_->added) state_->sendRemove();
  delete state_;
}

bool RemoteObject::added() const { return state_->added; }

unsigned RemoteObject::id() const { return state_->id; }

}  // namespace zl
