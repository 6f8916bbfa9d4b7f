/*
 * Gives every bus endpoint its common behaviour: the policy check, the dispatch of commands,
 * sending, and the list of subscribers. handleCmd turns a request into one call of a command
 * operation and sends back what that returns, unless it is the noReply marker. Outgoing calls go
 * through the looper the handler is registered with, or else the process's looper; with neither,
 * they are dropped or report failure. Subscriptions live in subs_, which the looper changes
 * through the protected methods and sendNotify reads.
 */
#include "platform/qmsg/handler.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/transport.h"

namespace zl {

// --- policies ----------------------------------------------------------------

void policies::set_policy(unsigned cmd, unsigned bits) {
  // Finds the first entry not below cmd, which is either the one to overwrite or the place where
  // inserting keeps the table sorted.
  unsigned i = 0;
  while (i < table_.size() && table_[i].cmd < cmd) ++i;
  if (i < table_.size() && table_[i].cmd == cmd)
    table_[i].bits = bits;
  else
    table_.insert(table_.begin() + i, Entry{cmd, bits});
}

void policies::add_policy(unsigned cmd, unsigned bits) { set_policy(cmd, get_policy(cmd) | bits); }

unsigned policies::get_policy(unsigned cmd) const {
  for (const Entry& e : table_)
    if (e.cmd == cmd) return e.bits;
  return 0;
}

bool policies::allows(unsigned cmd, unsigned callerBits) const {
  unsigned need = get_policy(cmd);
  // All required bits must be held, not just one: a need of 0x3 refuses a caller with 0x1. A need
  // of 0 lets every caller through.
  return (callerBits & need) == need;
}

// --- handler -----------------------------------------------------------------

Handler::Handler() {}

// Cancels the handler's posts so that no callback runs for an object that is gone. The looper
// itself is skipped, being no entry of its own.
Handler::~Handler() {
  if (isLooper_) return;
  if (looper_) {
    looper_->cancelAllOf(this);
    // The number is released only while it still leads to this handler, so another one registered
    // under it stays.
    if (id_ != 0xffffffffu && looper_->getHandler(id_) == this) looper_->removeHandler(id_);
  } else if (Looper* l = getLooper()) {
    l->cancelAllOf(this);  // posts made before (or without) registration
  }
}

void Handler::handleCmd(const message& msg, unsigned cmd) {
  message reply;
  switch (cmd) {
    case CMD_GET: reply = cmdGet(msg); break;
    case CMD_SET: reply = cmdSet(msg); break;
    case CMD_RESET: reply = cmdReset(msg); break;
    case CMD_GETOBJ: reply = cmdGetObj(msg); break;
    case CMD_SETOBJ: reply = cmdSetObj(msg); break;
    case CMD_GETALL: reply = cmdGetAll(msg); break;
    case CMD_STOPGETALL: reply = cmdStopGetAll(msg); break;
    case CMD_ADDOBJ: reply = cmdAddObj(msg); break;
    case CMD_REMOVEOBJ: reply = cmdRemoveObj(msg); break;
    case CMD_MOVEOBJ: reply = cmdMoveObj(msg); break;
    case CMD_GETCOUNT: reply = cmdGetCount(msg); break;
    // A notice about a lost peer, not a request, so it returns without a reply.
    case CMD_DISCONNECTED: cmdDisconnected(msg); return;
    default: reply = cmdUnknown(msg, cmd); break;
  }
  // Only the marker holds a reply back. An empty message, such as the default cmdStopGetAll
  // returns, is passed on as a normal reply.
  if (!isNoReply(reply)) replyMessage(msg, static_cast<message&&>(reply));
}

message Handler::cmdGet(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdSet(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdReset(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdGetObj(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdSetObj(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdGetAll(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdStopGetAll(const message&) { return message(); }
message Handler::cmdAddObj(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdRemoveObj(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdMoveObj(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdGetCount(const message&) { return errorMsg(ERR_NOTIMP, ""); }
message Handler::cmdUnknown(const message&, unsigned) { return errorMsg(ERR_NOTIMP, ""); }
void Handler::cmdShutdown() {}
void Handler::cmdDisconnected(const message&) {}
void Handler::subscriptionAdded(const Subscription&) {}
void Handler::subscriptionRemoved(const Subscription&) {}
bool Handler::acceptNotify(const Subscription&, const message&) { return true; }
message Handler::getObject(unsigned) { return message(); }
int Handler::getObjectCount() { return -1; }

bool Handler::isAllowed(const message& req) {
  // A request without SYS_POLICY counts as holding no bits, so it is refused for any command that
  // requires some.
  return allows(req.get(SYS_CMD, 0u), req.get(SYS_POLICY, 0u));
}

void Handler::loadPermData(const message&) {}
void Handler::savePermData(message&) {}

namespace {
// Lets a handler send before it is registered; the result is null when the process has no looper
// either.
Looper* sendingLooper(Looper* mine) { return mine ? mine : getLooper(); }

bool samePath(const vector<unsigned>& a, const vector<unsigned>& b) {
  if (a.size() != b.size()) return false;
  for (unsigned i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Path, code and filter together identify a subscription, so one subscriber may hold several for
// the same code with different filters.
bool sameSub(const Subscription& a, const Subscription& b) {
  return a.code == b.code && samePath(a.path, b.path) && a.filter == b.filter;
}
}  // namespace

message Handler::exchangeMessage(message msg, unsigned timeoutMs) {
  Looper* l = sendingLooper(looper_);
  if (!l) return errorMsg(ERR_NOPATH, "");
  return l->exchange(this, static_cast<message&&>(msg), timeoutMs);
}

unsigned Handler::postMessage(message msg, unsigned timeoutMs, function<void(const message&)> cb) {
  Looper* l = sendingLooper(looper_);
  // Without a looper nothing is posted and cb is never called; the returned "none" id is the only
  // sign of it.
  if (!l) return 0xffffffffu;
  return l->post(this, static_cast<message&&>(msg), timeoutMs,
                 static_cast<function<void(const message&)>&&>(cb));
}

void Handler::cancelPost(unsigned postId) {
  if (postId == 0xffffffffu) return;
  if (Looper* l = sendingLooper(looper_)) l->cancel(postId);
}

bool Handler::postPending(unsigned postId) const {
  Looper* l = sendingLooper(looper_);
  return l && postId != 0xffffffffu && l->pending(postId);
}

message Handler::exchangeCmd(message msg, unsigned cmd, unsigned timeoutMs) {
  msg.set(SYS_CMD, uint32_t(cmd));
  return exchangeMessage(static_cast<message&&>(msg), timeoutMs);
}

void Handler::sendMessage(message msg) {
  if (Looper* l = sendingLooper(looper_)) l->sendFrom(this, msg, false);
}

void Handler::sendCmd(message msg, unsigned cmd) {
  msg.set(SYS_CMD, uint32_t(cmd));
  sendMessage(static_cast<message&&>(msg));
}

void Handler::replyMessage(const message& request, message reply) {
  if (Looper* l = sendingLooper(looper_)) l->reply(request, static_cast<message&&>(reply));
}

void Handler::subscribe(const vector<unsigned>& path, unsigned code, const message& filter) {
  message m;
  m.set(SYS_TO, vector<uint32_t>(path));
  m.set(SYS_CMD, uint32_t(CMD_SUBSCRIBE));
  m.set(SYS_SUBCODE, uint32_t(code));
  m.set(SYS_SUBFILTER, filter);
  sendMessage(static_cast<message&&>(m));
}

// Code and filter have to equal those given to subscribe, since removeSubscription matches on
// both.
void Handler::unsubscribe(const vector<unsigned>& path, unsigned code, const message& filter) {
  message m;
  m.set(SYS_TO, vector<uint32_t>(path));
  m.set(SYS_CMD, uint32_t(CMD_UNSUBSCRIBE));
  m.set(SYS_SUBCODE, uint32_t(code));
  m.set(SYS_SUBFILTER, filter);
  sendMessage(static_cast<message&&>(m));
}

void Handler::sendNotifyTo(const Subscription& sub, const message& msg) {
  message m(msg);
  m.set(SYS_TO, vector<uint32_t>(sub.path));
  // The message may be derived from a request or a reply; without these two fields it goes out as
  // a plain notice.
  m.remove(SYS_REQID);
  m.remove(wire::REPLY);
  if (!m.has(SYS_CMD)) m.set(SYS_CMD, uint32_t(sub.code));
  sendMessage(static_cast<message&&>(m));
}

void Handler::sendNotify(const message& msg) {
  // A message without SYS_CMD counts as code 0 and reaches only subscriptions for code 0.
  unsigned code = msg.get(SYS_CMD, 0u);
  // A hook or a failed send may change the list: walk a copy.
  vector<Subscription> subs(subs_);
  // As the walk uses the copy, a subscription removed by a hook on the way can still get this
  // notice.
  for (const Subscription& s : subs)
    if (s.code == code && acceptNotify(s, msg)) sendNotifyTo(s, msg);
}

void Handler::notifyChange(unsigned id, bool removed) {
  message obj;
  // For a removed object the record is built from the id alone, without asking getObject for
  // something that may no longer exist.
  if (removed) {
    obj.set(STD_ID, uint32_t(id));
    obj.set(STD_REMOVED, 1u);
  } else {
    obj = getObject(id);
  }
  message n;
  n.set(SYS_CMD, uint32_t(CMD_NOTIFY));
  n.append(STD_LIST, obj);
  sendNotify(n);
}

message Handler::noReply() {
  message m;
  m.set(wire::NOREPLY, true);
  return m;
}

// The size test matters: a reply that carries other fields beside the marker is still sent.
bool Handler::isNoReply(const message& reply) { return reply.size() == 1 && reply.has(wire::NOREPLY); }

vector<unsigned> Handler::path() const {
  vector<unsigned> p;
  Looper* l = sendingLooper(looper_);
  // Service 0 stands in when there is no looper. A handler registered as number 5 gives [service,
  // 5], while an unregistered one gives just [service].
  p.push_back(l ? l->service() : 0);
  if (looper_ && !isLooper_ && id_ != 0xffffffffu) p.push_back(id_);
  return p;
}

void Handler::addSubscription(const Subscription& sub) {
  for (const Subscription& s : subs_)
    if (sameSub(s, sub)) return;
  subs_.push_back(sub);
  subscriptionAdded(subs_.back());
}

void Handler::removeSubscription(const Subscription& sub) {
  for (unsigned i = 0; i < subs_.size(); ++i) {
    const Subscription& s = subs_[i];
    if (sameSub(s, sub)) {
      // The copy outlives the erase, so the hook gets a valid subscription while the list no
      // longer contains it.
      Subscription gone(s);
      subs_.erase(subs_.begin() + i);
      subscriptionRemoved(gone);
      return;
    }
  }
}

void Handler::dropSubscriptionsOf(unsigned service) {
  for (unsigned i = 0; i < subs_.size();) {
    if (!subs_[i].path.empty() && subs_[i].path[0] == service) {
      Subscription gone(subs_[i]);
      // The next element moves into position i, so i advances only when nothing was erased. With
      // [A, B, C] and A and B to drop, i stays 0 for both.
      subs_.erase(subs_.begin() + i);
      subscriptionRemoved(gone);
    } else {
      ++i;
    }
  }
}

void Handler::stampSender(message& msg) const {
  msg.set(SYS_FROM, path());
  // SYS_FROM is always overwritten, but a policy already in the message is kept, so a sender can
  // pass on fewer bits than the default, which sets all of them, SYSTEM included.
  if (!msg.has(SYS_POLICY)) msg.set(SYS_POLICY, 0xffffffffu);
}

}  // namespace zl
