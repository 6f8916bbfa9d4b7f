// Mirrors of other services' tables and settings objects.
//
// Quick setup keeps almost nothing of its own: what a set-up mode shows and
// changes lives in other services. A mirror keeps a local copy of one table
// (ObjMap, objects keyed by STD_ID) or one settings object (ObjHolder) while
// somebody in the process listens to it, follows the owner's CMD_NOTIFY
// notices, and writes changes back. A queued change shows locally at once;
// its overlay keeps stale notices from undoing it until the owner answers,
// and a refused change brings the old object back.
//
// Every request a mirror sends carries its request template and, for writes,
// the requester's identity. Error texts go to standard output; fields named
// secret (setSecrets) print as "***" there. A refused queued write is also
// kept as a note line (takeFailures) for the mode to show with its record.
#pragma once

#include <stdint.h>

#include <map>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/later_call.h"
#include "platform/qmsg/message.h"
#include "services/brisconf/identity.h"

namespace brisconf {

class ObjMirror : public zl::Handler {
 public:
  using Callback = void (*)(void* user);
  using Filter = function<bool(const zl::message&)>;
  enum : uint32_t { NO_ID = 0xffffffffu, FIRST_NUMBER = 1024, TIMEOUT_MS = 6000 };

  ObjMirror();
  ~ObjMirror() override;

  // Stores the owner's [service, handler] path and registers the mirror with
  // the process's looper under the next mirror number (1024 upward).
  void bind(const vector<unsigned>& path);
  bool bound() const { return !path_.empty(); }
  const vector<unsigned>& ownerPath() const { return path_; }
  // "[service,handler]", for messages.
  string ownerName() const;

  // The first listener subscribes and reloads; the last one clears and
  // unsubscribes. Unbound mirrors do nothing.
  void listen(Callback cb, void* user);
  // A listener that was never added is logged and ignored.
  void unlisten(Callback cb, void* user);
  bool listening() const { return !listeners_.empty(); }

  virtual void reload() = 0;
  virtual void clear() = 0;

  // Calls every listener (in order) whose user is not `skip`.
  void notifyListeners(void* skip);

  void setFilter(Filter f) { filter_ = f; }
  void setTemplate(const zl::message& t) { template_ = t; }
  const zl::message& requestTemplate() const { return template_; }
  // Tagged ids of the owner's fields that must never be printed.
  void setSecrets(const vector<uint32_t>& tagged) { secrets_ = tagged; }

  // The owner's error text of the last add or waited set that failed.
  const string& lastError() const { return lastError_; }
  // Note lines of queued writes the owner refused since the last call.
  vector<string> takeFailures();

  // Sends `fields` as command `cmd` to the owner and waits for the answer
  // (a time-out error at once when the owner is known silent).
  zl::message command(uint32_t cmd, const zl::message& fields);

  // The number the next bind takes.
  static unsigned nextNumber();
  // Where refusals of queued writes go when the write named its writer (the
  // `skip` argument): sink(writer, note line). Without a sink or a writer
  // they are kept for takeFailures.
  using RefusalSink = void (*)(void* writer, const string& note);
  static void setRefusalSink(RefusalSink sink);
  // A service that let a waiting request time out is not waited for again
  // until the next load of the modes (one time-out per absent service).
  static void forgetSilentServices();
  static bool isSilent(unsigned service);
  // The owner spoke (a notice): it is waited for again.
  void markAlive();

 protected:
  bool accepts(const zl::message& obj) const { return !filter_ || filter_(obj); }
  // A request to the owner: the template, SYS_TO and SYS_CMD.
  zl::message request(uint32_t cmd) const;
  // Prints "<prefix><error text>" and a dump of `what` with secrets masked.
  void reportError(const char* prefix, const zl::message& reply, const zl::message& what);
  void addFailure(void* writer, const string& text);
  // exchangeMessage with the owner, unless it is known silent (then a
  // time-out error at once); a time-out marks it silent.
  zl::message exchangeOwner(const zl::message& req);
  // Notes a walk's or exchange's error reply (a time-out marks the owner).
  void noteTimeout(const zl::message& reply);

  vector<unsigned> path_;
  zl::message template_;
  string lastError_;

 private:
  struct Listener {
    Callback cb;
    void* user;
  };
  vector<Listener> listeners_;
  Filter filter_;
  vector<uint32_t> secrets_;
  vector<string> failures_;
};

class ObjMap : public ObjMirror {
 public:
  ~ObjMap() override;

  void reload() override;
  void clear() override;

  const zl::message* find(uint32_t id) const;
  const std::map<uint32_t, zl::message>& objects() const { return objects_; }

  // id NO_ID (or unknown) adds and waits; else changes the object, queued
  // for the next flush unless `wait`. The object's id, or NO_ID on failure.
  uint32_t setObject(const RequestIdentity& who, uint32_t id, const zl::message& fields, void* skip,
                     bool wait);
  void removeObject(const RequestIdentity& who, uint32_t id, void* skip);
  // Sends every queued change (one request per id).
  void flushPending();
  bool hasPending() const { return !pending_.empty(); }
  // Sends the queued changes of every table now (a set that has made all
  // its changes does not wait for the next pass to send them).
  static void flushAllPending();

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  struct Pending {
    bool remove = false;
    void* writer = nullptr;
    zl::message request;
    zl::message rollback;
  };
  struct Overlay {
    uint32_t outstanding = 0;
    zl::message fields;
  };

  void startFlushTimer();
  void onSetReply(const zl::message& reply, const zl::message& rollback, void* writer);
  void onRemoveReply(const zl::message& reply, const zl::message& rollback, void* writer);
  void dropConfirmedOverlay(uint32_t id);
  void applyNotice(const zl::message& notice);

  std::map<uint32_t, zl::message> objects_;
  std::map<uint32_t, Pending> pending_;
  std::map<uint32_t, Overlay> overlay_;
  zl::LaterCall flushLater_{[this] { flushPending(); }, 0};
};

class ObjHolder : public ObjMirror {
 public:
  void reload() override;
  void clear() override;

  const zl::message& object() const { return object_; }
  // Sets fields of the owner's object; shown locally at once, restored when
  // the owner refuses.
  void postSet(const RequestIdentity& who, const zl::message& fields, void* skip);

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  zl::message object_;
};

// Merges a change into `dst` as its owner applies it: the fields the
// change's SYS_DROP names are cleared. A request or an unconfirmed change
// (`keepDrops`) keeps the list of fields still to clear, without the ones
// the change sets again; an object keeps no SYS_DROP.
void mergeChange(zl::message& dst, const zl::message& change, bool keepDrops);

// A copy of `msg` with the string and raw fields named in `tagged` (at any
// depth) replaced by "***".
zl::message maskSecrets(const zl::message& msg, const vector<uint32_t>& tagged);

}  // namespace brisconf
