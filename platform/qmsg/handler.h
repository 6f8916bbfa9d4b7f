// zl::Handler: the base of every bus endpoint, and zl::policies, its access
// table.
//
// A handler is reached at [service, number] once registered with
// zl::Looper::addHandler (the looper itself is the root handler at
// [service]). An incoming request is checked against the handler's policies
// (isAllowed); a refused request is answered with error 0xfe0009 and an empty
// text without calling the handler. Otherwise handleCmd(request, cmd) runs;
// the base handleCmd sends the standard commands to the command operations
// below and every other command to cmdUnknown.
//
// Reply model: a command operation returns the reply, which the base sends
// back. An operation that answers later returns noReply() and keeps a copy of
// the request for replyMessage(request, reply). Requests without a request id
// (one-way sends and notifications) get no reply: replyMessage is a no-op for
// them. A request may be answered more than once; the requester keeps the
// first reply and drops the rest.
//
// Descriptors: SYS_FD of a received message is the receiver's own
// descriptor. A request's belongs to the loop while the request is handled:
// to keep it, the handler calls zl::takeFd(request) before handleCmd returns.
// A descriptor not taken is closed then, and so is one that came with a
// request the loop answers itself (refusal, unknown path, subscriptions). A
// reply's descriptor is the requester's (the post's callback or the caller
// of exchangeMessage); one no post waits for is closed.
//
// Time-outs of postMessage, exchangeMessage and exchangeCmd are milliseconds;
// NO_TIMEOUT (0xffffffff, or -1) waits for ever.
#pragma once

#include "core/function.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace zl {

class Looper;

// The descriptor in msg's SYS_FD (-1 without one), now the caller's to keep
// and close: the loop no longer closes it when the call returns.
int takeFd(const message& msg);

// Command number -> policy bits that a request's SYS_POLICY must hold. Bit
// 0x80000000 can only be held by requests made by the system (SYS_POLICY
// below zero). Commands without an entry need no bits.
class policies {
 public:
  enum : unsigned { SYSTEM = 0x80000000u };

  // Replaces the bits required for `cmd`.
  void set_policy(unsigned cmd, unsigned bits);
  // Adds bits to those required for `cmd`.
  void add_policy(unsigned cmd, unsigned bits);
  unsigned get_policy(unsigned cmd) const;
  // True when a caller holding `callerBits` may send `cmd`.
  bool allows(unsigned cmd, unsigned callerBits) const;

 private:
  struct Entry {
    unsigned cmd;
    unsigned bits;
  };
  vector<Entry> table_;  // sorted by cmd
};

// One subscription held by a publishing handler.
struct Subscription {
  vector<unsigned> path;  // the subscriber's path
  unsigned code = 0;      // notification code (SYS_CMD of the notices)
  message filter;         // the subscriber's filter message (may be empty)
};

class Handler : public policies {
 public:
  enum : unsigned { NO_TIMEOUT = 0xffffffffu };

  Handler();
  virtual ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // --- incoming requests (keep this declaration order) ---
  virtual void handleCmd(const message& msg, unsigned cmd);
  virtual message cmdGet(const message& req);
  virtual message cmdSet(const message& req);
  virtual message cmdReset(const message& req);
  virtual message cmdGetObj(const message& req);
  virtual message cmdSetObj(const message& req);
  virtual message cmdGetAll(const message& req);
  virtual message cmdStopGetAll(const message& req);
  virtual message cmdAddObj(const message& req);
  virtual message cmdRemoveObj(const message& req);
  virtual message cmdMoveObj(const message& req);
  virtual message cmdGetCount(const message& req);
  // Default: errorMsg(ERR_NOTIMP, "").
  virtual message cmdUnknown(const message& req, unsigned cmd);
  // Runs on the loop's exit path (after savePermData).
  virtual void cmdShutdown();
  // A peer went away: SYS_FROM of `req` is [peer service].
  virtual void cmdDisconnected(const message& req);
  // Subscription hooks; called after the subscription was added / before it
  // is dropped.
  virtual void subscriptionAdded(const Subscription& sub);
  virtual void subscriptionRemoved(const Subscription& sub);
  // Whether sendNotify delivers `msg` to `sub`. Default: always.
  virtual bool acceptNotify(const Subscription& sub, const message& msg);
  // The object `id` as change notices carry it. Default: empty message.
  virtual message getObject(unsigned id);
  // Number of objects, -1 when the handler does not count. Default -1.
  virtual int getObjectCount();
  // Default: the handler's policies for the request's command and SYS_POLICY.
  virtual bool isAllowed(const message& req);
  // Permanent data (kept across restarts of the process): loaded when the
  // handler is registered, saved on the loop's exit path.
  virtual void loadPermData(const message& data);
  virtual void savePermData(message& data);
  // Sends `msg` and waits for its reply without serving anything else (other
  // input is queued and handled after the return). Works without run().
  // Time-out -> errorMsg(ERR_TIMEOUT, ...); missing destination ->
  // errorMsg(ERR_NOPATH, "").
  virtual message exchangeMessage(message msg, unsigned timeoutMs);

  // --- requests from this handler ---
  // The callback gets the reply (or an error reply: ERR_TIMEOUT after the
  // time-out, ERR_NOPATH when the destination does not exist) from the loop,
  // never inside postMessage. Returns the post id (never 0xffffffff).
  // A message without SYS_TO is answered with ERR_NOPATH on the next pass
  // (a deferred call).
  unsigned postMessage(message msg, unsigned timeoutMs, function<void(const message&)> cb);
  // The callback of the post is never called afterwards. 0xffffffff = none.
  void cancelPost(unsigned postId);
  bool postPending(unsigned postId) const;
  message exchangeCmd(message msg, unsigned cmd, unsigned timeoutMs);
  // One-way; no reply is expected.
  void sendMessage(message msg);
  void sendCmd(message msg, unsigned cmd);
  // Answers a kept request (no-op for requests without a request id).
  void replyMessage(const message& request, message reply);

  // --- subscriptions ---
  // Asks the publisher at `path` to send this handler its notices `code`.
  void subscribe(const vector<unsigned>& path, unsigned code, const message& filter = message());
  void unsubscribe(const vector<unsigned>& path, unsigned code, const message& filter = message());
  // Sends `msg` to every subscription whose code equals msg's SYS_CMD and
  // that acceptNotify lets through.
  void sendNotify(const message& msg);
  // Sends `msg` as a notice to one subscription.
  void sendNotifyTo(const Subscription& sub, const message& msg);
  // Announces object `id` to the CMD_NOTIFY subscribers:
  // {SYS_CMD = CMD_NOTIFY, STD_LIST = [getObject(id)]}, or
  // [{STD_ID = id, STD_REMOVED = 1}] when `removed`. Id 0xffffffff is the
  // handler's single record.
  virtual void notifyChange(unsigned id, bool removed = false);
  const vector<Subscription>& subscriptions() const { return subs_; }

  // Marker reply: "the request is kept; the reply comes later".
  static message noReply();
  static bool isNoReply(const message& reply);

  // --- identity ---
  // Registered handler number (0xffffffff for the looper or when not
  // registered).
  unsigned handlerId() const { return id_; }
  bool registered() const { return looper_ != nullptr; }
  // [service, number], or [service] for the looper.
  vector<unsigned> path() const;
  Looper* looper() const { return looper_; }

 protected:
  // Called by the looper; not for programs.
  friend class Looper;
  void addSubscription(const Subscription& sub);
  void removeSubscription(const Subscription& sub);
  // Drops every subscription held by `service`.
  void dropSubscriptionsOf(unsigned service);
  // Stamps SYS_FROM, SYS_POLICY (0xffffffff when absent).
  void stampSender(message& msg) const;

 private:
  Looper* looper_ = nullptr;
  unsigned id_ = 0xffffffffu;
  bool isLooper_ = false;
  vector<Subscription> subs_;
};

}  // namespace zl
