// zl::Looper: the process's event loop and its root handler at [service].
//
// Routing of incoming requests: [s] -> the looper; [s, h] -> handler h;
// [s, 0] with no handler 0 registered -> the looper; an unknown handler, or
// a request for another service -> errorMsg(ERR_NOPATH, ""). A request from
// a peer is answered on the connection that carried it. Subscribe
// (0xfe000c), unsubscribe (0xfe0010) and shutdown (0xfe0001) are served by
// the loop itself.
//
// Leaving: setupLeave(d) with d in ticks (1/100 s); d = 0 never leaves by
// itself (the start value); d > 0 leaves after d ticks without bus requests
// and without pending posts, while leaving is not blocked (blockLeave). The
// environment variable ZL_NOLEAVE=1 turns idle leaving off. Leaving and the
// shutdown command take one exit path: savePermData of every handler,
// cmdShutdown of every handler and then of the looper, and run() returns.
// The library installs no signal handlers.
//
// Own service number: ZL_SERVICE from the environment, else the program
// name's entry in the service table (services.h), else a client-only number
// 0x10000 + pid. The bus socket is rootPath("/ram/zlbus/<service>").
#pragma once

#include "platform/qmsg/handler.h"
#include "platform/qmsg/runner.h"

namespace zl {

class Transport;
class LooperSink;

class Looper : public Handler {
 public:
  // The thirteen arguments are accepted and ignored.
  Looper(unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
         unsigned long a4 = 0, unsigned long a5 = 0, unsigned long a6 = 0, unsigned long a7 = 0,
         unsigned long a8 = 0, unsigned long a9 = 0, unsigned long a10 = 0,
         unsigned long a11 = 0, unsigned long a12 = 0);
  ~Looper() override;

  // Registers `h` as handler `number` (replacing a handler registered under
  // that number) and loads its permanent data.
  void addHandler(unsigned number, Handler* h);
  void removeHandler(unsigned number);
  Handler* getHandler(unsigned number) const;

  // Serves sockets, timers and bus requests until the loop leaves; then runs
  // the exit path and returns 0.
  int run();
  // Asks the loop to leave at the end of the current pass (exit path runs).
  void leave();
  bool leaving() const { return leaving_; }

  void setupLeave(unsigned ticks);
  unsigned leaveDelay() const { return leaveDelay_; }
  void blockLeave();
  void unblockLeave();

  // Asks the bus to make sure a service runs (no central bus here: no-op).
  void ensure(unsigned service);
  // Offset in seconds of local time from UTC.
  int getTimezone() const;
  // The loop's mode flags (always 0).
  unsigned modeFlags() const { return 0; }

  unsigned service() const { return service_; }
  ThinRunner& runner() { return *runner_; }

  // --- used by Handler; not for programs ---
  void sendFrom(Handler* from, message& msg, bool request);
  unsigned post(Handler* from, message msg, unsigned timeoutMs,
                function<void(const message&)> cb);
  void cancel(unsigned postId);
  bool pending(unsigned postId) const;
  void cancelAllOf(Handler* h);
  message exchange(Handler* from, message msg, unsigned timeoutMs);
  void reply(const message& request, message reply);
  // Called by the transport.
  void onFrame(message& msg);
  void onPeerGone(unsigned service);

 private:
  struct Pending {
    unsigned reqId;
    Handler* owner;
    unsigned destService;
    uint64_t deadline;  // ms of the time-out (0 = none)
    function<void(const message&)> cb;
  };
  struct Entry {
    unsigned number;
    Handler* h;
  };

  void dispatch(message& msg);
  void dispatchRequest(message& msg);
  void deliverReply(message& msg);
  void queueLocal(message msg);
  void drainLocal();
  void broadcastDisconnect(unsigned service);
  void failPending(unsigned reqId, unsigned code, const char* text);
  Handler* route(const message& msg, bool* known);
  void touch();
  // One runner timer serves the time-outs of every post: it is due at the
  // earliest deadline (posts usually share one time-out, so a new post
  // rarely moves it).
  void armSweep(uint64_t deadlineMs);
  void sweepTimeouts();
  void stopSweepWhenIdle();
  void onLeaveTimer();
  void queueReply(unsigned reqId, message reply);
  // Permanent data files (permdata.cpp).
  void loadPerm(unsigned number, Handler* h);
  void savePerm(unsigned number, Handler* h);
  void armLeaveTimer();
  void exitPath();
  void sendLogQueue();
  int findPending(unsigned reqId) const;
  int findEntry(unsigned number) const;
  unsigned newReqId();

  unsigned service_ = 0;
  ThinRunner* runner_ = nullptr;
  Transport* transport_ = nullptr;
  LooperSink* sink_ = nullptr;
  struct Exchange {
    unsigned reqId;
    unsigned dest;
  };
  vector<Exchange> exchanges_;  // waiting exchanges, innermost last
  vector<Entry> handlers_;  // sorted by number
  vector<Pending> pending_;
  vector<message> local_;     // self messages and input queued by exchanges
  vector<message> exchangeReplies_;  // replies to waiting exchanges
  unsigned drainTimer_ = 0;
  unsigned sweepTimer_ = 0;  // time-outs of posts
  uint64_t sweepDueMs_ = 0;
  unsigned logHook_ = 0;   // sends the log streams' queue before the loop sleeps
  unsigned logTimer_ = 0;  // wakes the loop when that queue waits
  uint64_t logDueMs_ = 0;
  int exchangeDepth_ = 0;
  unsigned nextReqId_ = 1;
  unsigned leaveDelay_ = 0;
  unsigned leaveTimer_ = 0;
  unsigned lastActive_ = 0;
  int leaveBlock_ = 0;
  bool noIdleLeave_ = false;
  bool leaving_ = false;
  bool exited_ = false;
};

// The process's looper (the one constructed last that still lives), or null.
Looper* getLooper();

// File of a handler's permanent data: rootPath("/ram/zlperm/<service>.<handler>"),
// "<service>.root" for the looper (handler 0xffffffff).
string permDataPath(unsigned service, unsigned handler);

}  // namespace zl
