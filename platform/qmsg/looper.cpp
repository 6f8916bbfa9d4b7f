/*
 * Runs the message loop of one service. Frames from peers, local messages and made-up error
 * replies meet in dispatch, which hands a reply to the callback of its post and a request to the
 * handler its path names. A post returns at once and is matched later by request id in pending_,
 * while an exchange blocks and collects its answer from exchangeReplies_. Queued messages wait in
 * local_ until a zero-delay timer drains them. Single timers watch for post deadlines, idle
 * leaving and unsent log lines.
 */
#include "platform/qmsg/looper.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/fdhold.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/lstream.h"
#include "platform/qmsg/services.h"
#include "platform/qmsg/store.h"
#include "platform/qmsg/transport.h"

namespace zl {

namespace {

Looper* gLooper = nullptr;

uint64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// The clock in hundredths of a second, the unit of runner timers: 12345 ms reads as 1234.
unsigned jiffies() { return unsigned(nowMs() / 10); }

bool noTimeout(unsigned ms) { return ms == 0 || ms == 0xffffffffu; }

// Closes the descriptor of a message that nobody will take.
void closeFd(const message& m) {
  if (const uint32_t* fd = m.find(SYS_FD)) close(int(*fd));
}

// The receiver gets its own descriptor, as over a socket.
void dupFd(message& m) {
  if (const uint32_t* fd = m.find(SYS_FD)) {
    int d = fcntl(int(*fd), F_DUPFD_CLOEXEC, 0);
    // When duplication fails the field is removed, because a receiver closing the original number
    // would close the sender's descriptor.
    if (d >= 0)
      m.set(SYS_FD, uint32_t(d));
    else
      m.remove(SYS_FD);
  }
}

const u32_id GONE(0xff0006);  // local disconnect notice: the peer's service

}  // namespace

class LooperSink final : public TransportSink {
 public:
  explicit LooperSink(Looper* l) : l_(l) {}
  void onFrame(message& msg) override { l_->onFrame(msg); }
  void onPeerGone(unsigned service) override { l_->onPeerGone(service); }

 private:
  Looper* l_;
};

Looper* getLooper() { return gLooper; }

Looper::Looper(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
               unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
               unsigned long, unsigned long, unsigned long) {
  service_ = ownService();
  runner_ = getRunner();
  sink_ = new LooperSink(this);
  transport_ = new Transport(sink_, runner_, service_);
  transport_->listen();
  const char* nl = getenv("ZL_NOLEAVE");
  // An unset, empty or "0" variable leaves idle leaving on; any other value turns it off for the
  // life of the looper.
  noIdleLeave_ = nl && *nl && strcmp(nl, "0") != 0;
  lastActive_ = jiffies();
  logHook_ = runner_->addBeforeSleep([this]() { sendLogQueue(); });
  // The looper is a handler too, attached to itself but not listed in handlers_, which is why the
  // code below treats it separately.
  isLooper_ = true;
  looper_ = this;
  gLooper = this;
}

Looper::~Looper() {
  if (gLooper == this) gLooper = nullptr;
  // Handlers are detached, not deleted: they belong to someone else and may outlive the looper.
  // The id 0xffffffff marks a handler without a place.
  for (Entry& e : handlers_) {
    e.h->looper_ = nullptr;
    e.h->id_ = 0xffffffffu;
  }
  handlers_.clear();
  pending_.clear();
  // The timers and the hook capture this, so they must be gone before the object is.
  runner_->removeTimer(sweepTimer_);
  runner_->removeTimer(drainTimer_);
  runner_->removeTimer(leaveTimer_);
  runner_->removeBeforeSleep(logHook_);
  runner_->removeTimer(logTimer_);
  // Undelivered messages still own their descriptors, and nobody else would close these.
  for (message& m : local_) closeFd(m);
  local_.clear();
  for (message& m : exchangeReplies_) closeFd(m);
  exchangeReplies_.clear();
  // The transport was given the sink's pointer, so it goes first.
  delete transport_;
  delete sink_;
  looper_ = nullptr;
}

// --- handlers --------------------------------------------------------------

int Looper::findEntry(unsigned number) const {
  for (unsigned i = 0; i < handlers_.size(); ++i)
    if (handlers_[i].number == number) return int(i);
  return -1;
}

void Looper::addHandler(unsigned number, Handler* h) {
  if (!h || h == this) return;
  // A handler has one place at a time; adding it again moves it, which also cancels its open
  // posts.
  if (h->looper_ && h->id_ != 0xffffffffu) h->looper_->removeHandler(h->id_);
  int old = findEntry(number);
  if (old >= 0) {
    handlers_[old].h->looper_ = nullptr;
    handlers_[old].h->id_ = 0xffffffffu;
    handlers_.erase(handlers_.begin() + old);
  }
  // The list stays sorted by number, so shutdown and disconnect notices go out in ascending order.
  // With 1 and 5 present, 3 goes in at index 1.
  unsigned i = 0;
  while (i < handlers_.size() && handlers_[i].number < number) ++i;
  handlers_.insert(handlers_.begin() + i, Entry{number, h});
  h->looper_ = this;
  h->id_ = number;
  loadPerm(number, h);
}

void Looper::removeHandler(unsigned number) {
  int i = findEntry(number);
  if (i < 0) return;
  Handler* h = handlers_[i].h;
  handlers_.erase(handlers_.begin() + i);
  // Open posts are dropped with the handler, so no later reply or timeout calls back into it.
  cancelAllOf(h);
  h->looper_ = nullptr;
  h->id_ = 0xffffffffu;
}

Handler* Looper::getHandler(unsigned number) const {
  int i = findEntry(number);
  return i >= 0 ? handlers_[i].h : nullptr;
}

// --- running and leaving -----------------------------------------------------

int Looper::run() {
  if (!transport_->listening()) transport_->listen();
  armLeaveTimer();
  while (!leaving_) runner_->runOnce(-1);
  exitPath();
  return 0;
}

void Looper::leave() { leaving_ = true; }

void Looper::exitPath() {
  if (exited_) return;
  exited_ = true;
  // Works on a copy, as a shutdown may add or remove handlers. An entry is used only while its
  // number still leads to the same handler.
  vector<Entry> hs(handlers_);
  for (const Entry& e : hs)
    if (getHandler(e.number) == e.h) savePerm(e.number, e.h);
  savePerm(0xffffffffu, this);
  for (const Entry& e : hs)
    if (getHandler(e.number) == e.h) e.h->cmdShutdown();
  cmdShutdown();
  // Comes after the shutdowns so that writes they leave pending are flushed as well.
  Store::flushPending();
  // Both flags are reset so that run() can be called again; until here exited_ stops a nested
  // call.
  leaving_ = false;
  exited_ = false;
}

// The delay is in hundredths of a second, and 0 turns idle leaving off. Setting it counts as
// activity, so the full delay starts now.
void Looper::setupLeave(unsigned ticks) {
  leaveDelay_ = ticks;
  touch();
  armLeaveTimer();
}

// Blocks are counted: two calls need two unblocks before the idle timer may end the loop.
void Looper::blockLeave() { ++leaveBlock_; }
void Looper::unblockLeave() {
  if (leaveBlock_ > 0) --leaveBlock_;
}

void Looper::touch() { lastActive_ = jiffies(); }

void Looper::armLeaveTimer() {
  runner_->removeTimer(leaveTimer_);
  leaveTimer_ = 0;
  if (!leaveDelay_ || noIdleLeave_) return;
  leaveTimer_ = runner_->addTimer(leaveDelay_, [this]() { onLeaveTimer(); });
}

void Looper::onLeaveTimer() {
  leaveTimer_ = 0;
  if (!leaveDelay_ || noIdleLeave_) return;
  unsigned idle = jiffies() - lastActive_;
  if (leaveBlock_ > 0 || !pending_.empty() || idle < leaveDelay_) {
    // Waits only for the rest of the delay: with a delay of 500 and 200 idle, 300 more. If the
    // delay is over but a block or an open post prevents leaving, it checks again after a full
    // delay.
    unsigned wait = idle < leaveDelay_ ? leaveDelay_ - idle : leaveDelay_;
    leaveTimer_ = runner_->addTimer(wait, [this]() { onLeaveTimer(); });
    return;
  }
  leave();
}

void Looper::ensure(unsigned) {}

// Log lines queued while the log socket was full or the service away go out
// as the socket takes them; a timer brings the loop back while some wait.
void Looper::sendLogQueue() {
  int ms = lstream::sendQueued();
  if (ms < 0) return;
  uint64_t due = nowMs() + unsigned(ms);
  // A timer that is due no later already brings the loop back in time.
  if (runner_->hasTimer(logTimer_) && logDueMs_ <= due) return;
  runner_->removeTimer(logTimer_);
  logDueMs_ = due;
  // Rounded up to whole ticks, 15 ms giving 2, and at least one tick so the loop does not spin.
  // The callback only clears the id; the sending is done by the before-sleep hook.
  unsigned ticks = (unsigned(ms) + 9) / 10;
  logTimer_ = runner_->addTimer(ticks ? ticks : 1, [this]() { logTimer_ = 0; });
}

// Seconds east of UTC, daylight saving included: 3600 for one hour ahead. Zero also stands for a
// failed conversion.
int Looper::getTimezone() const {
  time_t now = time(nullptr);
  struct tm lt;
  if (!localtime_r(&now, &lt)) return 0;
  return int(lt.tm_gmtoff);
}

// --- sending -----------------------------------------------------------------

unsigned Looper::newReqId() {
  unsigned id = nextReqId_++;
  // Skips 0, which the lookups use for a missing id, and 0xffffffff. After 0xfffffffe is handed
  // out the next id is 1.
  if (nextReqId_ == 0xffffffffu || nextReqId_ == 0) nextReqId_ = 1;
  return id;
}

void Looper::queueLocal(message msg) {
  // A waiting exchange's reply goes straight to it, past the other input.
  if (!exchanges_.empty() && msg.has(wire::REPLY)) {
    unsigned id = msg.get(SYS_REQID, 0u);
    for (const Exchange& e : exchanges_)
      if (e.reqId == id) {
        exchangeReplies_.push_back(static_cast<message&&>(msg));
        return;
      }
  }
  local_.push_back(static_cast<message&&>(msg));
  if (!drainTimer_) drainTimer_ = runner_->addTimer(0, [this]() { drainLocal(); });
}

// Dresses a local failure as an ordinary reply, so posts and exchanges learn of it the same way as
// of a peer's answer.
void Looper::queueReply(unsigned reqId, message reply) {
  reply.set(SYS_REQID, uint32_t(reqId));
  reply.set(wire::REPLY, true);
  queueLocal(static_cast<message&&>(reply));
}

void Looper::sendFrom(Handler* from, message& msg, bool request) {
  (from ? from : this)->stampSender(msg);
  msg.remove(wire::CONN);
  // A leftover id or reply mark on a one-way message could make the receiver take it for an answer
  // or send one.
  if (!request) {
    msg.remove(SYS_REQID);
    msg.remove(wire::REPLY);
  }
  unsigned dest = wire::firstWord(msg, SYS_TO);
  if (!dest) return;
  if (dest == service_) {
    // The caller keeps its message and descriptor, so the local queue gets a copy with a
    // descriptor of its own.
    message copy(msg);
    dupFd(copy);
    queueLocal(static_cast<message&&>(copy));
    return;
  }
  transport_->send(dest, msg);
}

unsigned Looper::post(Handler* from, message msg, unsigned timeoutMs,
                      function<void(const message&)> cb) {
  unsigned reqId = newReqId();
  touch();
  Pending p;
  p.reqId = reqId;
  p.owner = from;
  p.destService = wire::firstWord(msg, SYS_TO);
  // Deadline in ms, one more than asked since the clock is read rounded down.
  p.deadline = noTimeout(timeoutMs) ? 0 : nowMs() + timeoutMs + 1;
  p.cb = static_cast<function<void(const message&)>&&>(cb);
  // Registered before sending, so that any answer finds its entry. A failed send is queued as a
  // reply instead of calling cb here, so the caller has the id before it hears of the failure.
  pending_.push_back(static_cast<Pending&&>(p));
  if (p.deadline) armSweep(p.deadline);

  if (!msg.has(SYS_TO) || !wire::firstWord(msg, SYS_TO)) {
    // A deferred call: answered on the next pass.
    queueReply(reqId, errorMsg(ERR_NOPATH, ""));
    return reqId;
  }
  msg.set(SYS_REQID, uint32_t(reqId));
  msg.remove(wire::REPLY);
  msg.remove(wire::CONN);
  (from ? from : this)->stampSender(msg);
  unsigned dest = wire::firstWord(msg, SYS_TO);
  if (dest == service_) {
    dupFd(msg);
    queueLocal(static_cast<message&&>(msg));
  } else if (!transport_->send(dest, msg)) {
    queueReply(reqId, errorMsg(ERR_NOPATH, ""));
  }
  return reqId;
}

int Looper::findPending(unsigned reqId) const {
  for (unsigned i = 0; i < pending_.size(); ++i)
    if (pending_[i].reqId == reqId) return int(i);
  return -1;
}

// A reply that still arrives finds no entry, and deliverReply drops it and closes its descriptor.
// An unknown id is ignored.
void Looper::cancel(unsigned postId) {
  int i = findPending(postId);
  if (i < 0) return;
  pending_.erase(pending_.begin() + i);
  stopSweepWhenIdle();
  touch();
}

bool Looper::pending(unsigned postId) const { return findPending(postId) >= 0; }

void Looper::cancelAllOf(Handler* h) {
  for (unsigned i = 0; i < pending_.size();) {
    if (pending_[i].owner == h)
      pending_.erase(pending_.begin() + i);
    else
      ++i;
  }
  stopSweepWhenIdle();
}

void Looper::armSweep(uint64_t deadlineMs) {
  // An earlier sweep is enough, since each sweep arms the next one for the nearest deadline left.
  if (sweepTimer_ && sweepDueMs_ <= deadlineMs) return;
  runner_->removeTimer(sweepTimer_);
  uint64_t now = nowMs();
  // Rounded up so the timer does not aim before the deadline: 51 ms left gives 6 ticks. A deadline
  // already passed gives 0, the next pass.
  unsigned ticks = deadlineMs > now ? unsigned((deadlineMs - now + 9) / 10) : 0;
  sweepDueMs_ = deadlineMs;
  sweepTimer_ = runner_->addTimer(ticks, [this]() {
    sweepTimer_ = 0;
    sweepTimeouts();
  });
}

void Looper::stopSweepWhenIdle() {
  if (!pending_.empty() || !sweepTimer_) return;
  runner_->removeTimer(sweepTimer_);
  sweepTimer_ = 0;
}

// A tick timer may fire before the ms deadline (ticks are coarser); a post
// times out only once its deadline has passed, earliest deadline first (in
// posting order among equal ones).
void Looper::sweepTimeouts() {
  uint64_t now = nowMs();
  for (;;) {
    // Searched afresh each round because callbacks may change pending_. The time is read once, so
    // posts made by callbacks, whose deadlines lie later, cannot prolong this sweep.
    int pick = -1;
    for (unsigned i = 0; i < pending_.size(); ++i) {
      uint64_t d = pending_[i].deadline;
      if (d && d <= now && (pick < 0 || d < pending_[pick].deadline)) pick = int(i);
    }
    if (pick < 0) break;
    unsigned reqId = pending_[pick].reqId;
    // The callback is moved out and the entry erased before the call, since cb may post or cancel
    // and so shift the list.
    function<void(const message&)> cb = static_cast<function<void(const message&)>&&>(pending_[pick].cb);
    pending_.erase(pending_.begin() + pick);
    touch();
    message err = errorMsg(ERR_TIMEOUT, "timeout");
    err.set(SYS_REQID, uint32_t(reqId));
    if (cb) cb(err);
  }
  // The callbacks may have armed the timer again for their own posts.
  uint64_t next = 0;
  for (const Pending& p : pending_)
    if (p.deadline && (!next || p.deadline < next)) next = p.deadline;
  if (next) armSweep(next);
}

message Looper::exchange(Handler* from, message msg, unsigned timeoutMs) {
  if (!msg.has(SYS_TO) || !wire::firstWord(msg, SYS_TO)) return errorMsg(ERR_NOPATH, "");
  unsigned reqId = newReqId();
  touch();
  msg.set(SYS_REQID, uint32_t(reqId));
  msg.remove(wire::REPLY);
  msg.remove(wire::CONN);
  (from ? from : this)->stampSender(msg);
  unsigned dest = wire::firstWord(msg, SYS_TO);
  // Registered before sending, so that queueLocal sets the reply aside for this exchange. The
  // raised depth makes onFrame queue other input instead of running handlers in the middle of the
  // wait.
  exchanges_.push_back(Exchange{reqId, dest});
  ++exchangeDepth_;

  bool sent = true;
  if (dest == service_) {
    // Served at once: the request is handled inside the exchange.
    dupFd(msg);
    dispatchRequest(msg);
  } else {
    sent = transport_->send(dest, msg);
  }

  uint64_t deadline = noTimeout(timeoutMs) ? 0 : nowMs() + timeoutMs + 1;  // clock rounds down
  message result;
  bool done = false;
  if (!sent) {
    result = errorMsg(ERR_NOPATH, "");
    done = true;
  }
  while (!done) {
    for (unsigned i = 0; i < exchangeReplies_.size(); ++i) {
      message& m = exchangeReplies_[i];
      // Replies with another id are left alone, as they belong to an outer exchange when exchanges
      // nest.
      if (m.get(SYS_REQID, 0u) == reqId) {
        result = static_cast<message&&>(m);
        exchangeReplies_.erase(exchangeReplies_.begin() + i);
        done = true;
        break;
      }
    }
    if (done) break;
    // Sleeps at most a second at a time, or less near the deadline: with 800 ms left, 800.
    int wait = 1000;
    if (deadline) {
      uint64_t now = nowMs();
      if (now >= deadline) {
        result = errorMsg(ERR_TIMEOUT, "timeout");
        break;
      }
      if (deadline - now < uint64_t(wait)) wait = int(deadline - now);
    }
    transport_->waitIo(wait);
  }

  for (unsigned i = exchanges_.size(); i-- > 0;)
    if (exchanges_[i].reqId == reqId) {
      exchanges_.erase(exchanges_.begin() + i);
      break;
    }
  // A second answer (a reply after the peer's disconnect note, ...) is dropped.
  for (unsigned i = 0; i < exchangeReplies_.size();) {
    if (exchangeReplies_[i].get(SYS_REQID, 0u) == reqId) {
      closeFd(exchangeReplies_[i]);
      exchangeReplies_.erase(exchangeReplies_.begin() + i);
    } else {
      ++i;
    }
  }
  --exchangeDepth_;
  touch();
  // Input queued meanwhile is served on the next pass.
  if (!local_.empty() && !drainTimer_) drainTimer_ = runner_->addTimer(0, [this]() { drainLocal(); });
  return result;
}

void Looper::reply(const message& request, message reply) {
  // Each field of the request is looked up once.
  const uint32_t* reqId = request.find(SYS_REQID);
  // A message without an id expects no answer, and a reply is never answered, which keeps two
  // services from replying to each other without end.
  if (!reqId || request.has(wire::REPLY)) return;
  const field* fromField = request.findTagged(SYS_FROM.tagged());
  const vector<uint32_t>* from = fromField ? fromField->as<SYS_FROM.type>() : nullptr;
  if (!from || from->empty()) return;
  // What the reply confirms reaches the disk first.
  Store::flushPending();
  unsigned dest = (*from)[0];
  const field* toField = request.findTagged(SYS_TO.tagged());
  const vector<uint32_t>* to = toField ? toField->as<SYS_TO.type>() : nullptr;
  reply.remove(wire::NOREPLY);
  reply.set(SYS_REQID, *reqId);
  reply.set(wire::REPLY, true);
  reply.remove(wire::CONN);
  if (!reply.has(SYS_POLICY)) reply.set(SYS_POLICY, 0xffffffffu);
  if (!to) reply.set(SYS_FROM, path());
  // A request from a peer is answered on its connection (or not at all once
  // that is gone), whatever path it claims. The reply's path fields are the
  // request's own, written from there.
  if (const uint32_t* conn = request.find(wire::CONN)) {
    // The two paths trade places without being copied: a request from [7, 2] to [3, 1] is answered
    // to [7, 2] from [3, 1]. The fields belong to the request, which must stay alive until sendOn
    // returns.
    field_alias paths[2];
    unsigned n = 0;
    paths[n++] = field_alias{field::keyOf(SYS_TO.num, SYS_TO.type), fromField};
    if (to) paths[n++] = field_alias{field::keyOf(SYS_FROM.num, SYS_FROM.type), toField};
    transport_->sendOn(*conn, reply, paths, n);
    return;
  }
  reply.set(SYS_TO, vector<uint32_t>(*from));
  if (to) reply.set(SYS_FROM, vector<uint32_t>(*to));
  if (dest == service_) {
    dupFd(reply);
    queueLocal(static_cast<message&&>(reply));
    return;
  }
  transport_->send(dest, reply);
}

// --- receiving -----------------------------------------------------------------

void Looper::onFrame(message& msg) {
  // Local markers never come from a peer.
  msg.remove(wire::NOREPLY);
  msg.remove(GONE);
  // While older input is queued a new frame goes behind it, so messages are served in the order
  // they came.
  if (exchangeDepth_ > 0 || !local_.empty()) {
    queueLocal(static_cast<message&&>(msg));
    return;
  }
  dispatch(msg);
}

void Looper::onPeerGone(unsigned service) {
  // Posts and exchanges waiting for that peer fail; the handlers hear of it
  // after whatever the peer sent before.
  for (const Pending& p : pending_)
    if (p.destService == service) queueReply(p.reqId, errorMsg(ERR_NOPATH, ""));
  for (const Exchange& e : exchanges_)
    if (e.dest == service) queueReply(e.reqId, errorMsg(ERR_NOPATH, ""));
  message note;
  note.set(GONE, uint32_t(service));
  queueLocal(static_cast<message&&>(note));
}

void Looper::drainLocal() {
  drainTimer_ = 0;
  // Only what is queued now: what these messages queue waits for the next pass.
  unsigned n = unsigned(local_.size());
  for (unsigned i = 0; i < n && !local_.empty(); ++i) {
    // Taken out before dispatch, since handling it may append to local_ and move its elements.
    message m = static_cast<message&&>(local_[0]);
    local_.erase(local_.begin());
    dispatch(m);
  }
  if (!local_.empty() && !drainTimer_) drainTimer_ = runner_->addTimer(0, [this]() { drainLocal(); });
}

void Looper::dispatch(message& msg) {
  if (const uint32_t* gone = msg.find(GONE)) {
    if (msg.size() == 1) {
      broadcastDisconnect(*gone);
      return;
    }
  }
  if (msg.has(wire::REPLY))
    deliverReply(msg);
  else
    dispatchRequest(msg);
}

void Looper::deliverReply(message& msg) {
  int i = findPending(msg.get(SYS_REQID, 0u));
  if (i < 0) {
    closeFd(msg);  // a second reply, or one to a cancelled post
    return;
  }
  // Same order as in the sweep: entry gone first, then the call. From there a descriptor in the
  // reply is the callback's concern.
  function<void(const message&)> cb = static_cast<function<void(const message&)>&&>(pending_[i].cb);
  pending_.erase(pending_.begin() + i);
  stopSweepWhenIdle();
  touch();
  if (cb)
    cb(msg);
  else
    closeFd(msg);
}

// For service 3, [3] means the looper itself, [3, 0] handler 0 or else the looper, and [3, 9]
// handler 9 or null. Known is false when the path is missing, empty or names another service.
Handler* Looper::route(const message& msg, bool* known) {
  const vector<uint32_t>* to = msg.find(SYS_TO);
  *known = to && !to->empty() && (*to)[0] == service_;
  if (!*known) return nullptr;
  if (to->size() == 1) return this;
  unsigned n = (*to)[1];
  Handler* h = getHandler(n);
  if (!h && n == 0) return this;
  return h;
}

void Looper::dispatchRequest(message& msg) {
  FdHold hold(msg);
  touch();
  bool known = false;
  Handler* h = route(msg, &known);
  if (!known || !h) {  // for another service, or no such handler
    reply(msg, errorMsg(ERR_NOPATH, ""));
    return;
  }
  unsigned cmd = msg.get(SYS_CMD, 0u);
  // Subscriptions are kept by the handler's base functions and answered here, so handleCmd does
  // not see these commands. Without a sender's path there is nobody to notify or answer.
  if (cmd == CMD_SUBSCRIBE || cmd == CMD_UNSUBSCRIBE) {
    Subscription s;
    if (const vector<uint32_t>* from = msg.find(SYS_FROM)) s.path = *from;
    s.code = msg.get(SYS_SUBCODE, 0u);
    if (const message* f = msg.find(SYS_SUBFILTER)) s.filter = *f;
    if (s.path.empty()) return;
    if (cmd == CMD_SUBSCRIBE)
      h->addSubscription(s);
    else
      h->removeSubscription(s);
    reply(msg, message());
    return;
  }
  if (cmd == CMD_SHUTDOWN && h == this) {
    // Answered before leaving; leave() only sets a flag, and run() does the shutdown once this
    // pass ends. A shutdown addressed to another handler goes on to that handler.
    reply(msg, message());
    leave();
    return;
  }
  if (!h->isAllowed(msg)) {
    reply(msg, errorMsg(ERR_INUSE, ""));
    return;
  }
  h->handleCmd(msg, cmd);
}

void Looper::broadcastDisconnect(unsigned service) {
  message note;
  note.set(SYS_CMD, uint32_t(CMD_DISCONNECTED));
  vector<uint32_t> from;
  from.push_back(service);
  note.set(SYS_FROM, static_cast<vector<uint32_t>&&>(from));
  note.set(SYS_TO, path());
  vector<Entry> hs(handlers_);
  // All subscriptions of the lost service are dropped before anyone is told, so what handlers send
  // in response does not go to it. The copied list is checked as in exitPath.
  dropSubscriptionsOf(service);
  for (const Entry& e : hs)
    if (getHandler(e.number) == e.h) e.h->dropSubscriptionsOf(service);
  handleCmd(note, CMD_DISCONNECTED);
  for (const Entry& e : hs)
    if (getHandler(e.number) == e.h) e.h->handleCmd(note, CMD_DISCONNECTED);
}

}  // namespace zl
