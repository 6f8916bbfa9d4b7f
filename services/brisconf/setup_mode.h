// SetupMode: one set-up mode, a bus handler with one flat settings record and
// an ordered list of feature modules (mod.h) that read the record from other
// services' tables and write a set request's changes back.
//
// get: the record with its note lines (STD_NOTES, rebuilt at every get) and
// STD_DISABLED = not active. set: every module validates first (the first
// refusal is the reply and nothing is written), then the mode becomes active,
// the cleaned request is adjusted, hooked, merged over the record and applied
// module by module, each changed module (or one whose dependent changed) read
// again at once; the condition modules decide whether the mode stays active.
// Outside a set, mirror changes mark the modules that follow them stale; the
// stale modules (and the ones built on them) are read again once, a tick
// later, so a burst of notices costs one read per module. Whoever looks
// sooner (a request to the mode, record(), usable(), active()) gets them
// read first. A set from another process is answered on the loop pass after
// it (its queued writes are sent at its end, before the store is saved).
// A waited write that an owner refuses makes the reply ERR_FAILED with the
// owner's text once the transaction has finished; a refused queued write
// leaves a note line until the next set. The modules' secret fields are
// dropped from the stored request.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/later_call.h"
#include "platform/qmsg/message.h"

namespace brisconf {

class Mod;
class SetupMode;

// What a mode asks of the mode manager.
class ModeHost {
 public:
  virtual void setActiveMode(SetupMode* mode, const zl::message& request) = 0;
  virtual void modeWentDown(SetupMode* mode) = 0;
  virtual void ensureLoaded() = 0;
  virtual void firstSubscriber() = 0;
  virtual void lastSubscriber() = 0;

 protected:
  ~ModeHost() {}
};

class SetupMode : public zl::Handler {
 public:
  enum : uint32_t { MODE_POLICY = 0x80, REFRESH_TICKS = 1 };

  explicit SetupMode(ModeHost* host);
  ~SetupMode() override;

  // --- the bus side ---
  void handleCmd(const zl::message& msg, unsigned cmd) override;
  zl::message cmdGet(const zl::message& req) override;
  zl::message cmdSet(const zl::message& req) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  void subscriptionRemoved(const zl::Subscription& sub) override;
  zl::message getObject(unsigned id) override;

  // May change the cleaned request before it is stored and merged.
  virtual void setHook(const zl::message& record, zl::message& request);
  // The id of the interface list the mode uses as its WAN list, or -1.
  virtual uint32_t wanList() const;

  // --- the modules' side ---
  void addModule(Mod* m) { modules_.push_back(m); }
  void addCondition(Mod* m) { conditions_.push_back(m); }
  // A waited write of the running set was refused with `text`.
  void writeFailed(const string& text);
  // A queued write was refused: shown as a note until the next set.
  void addFailureNote(const string& text) { failureNotes_.push_back(text); }
  // Merges status fields into the record and announces the change.
  void statusMerge(const zl::message& fields);
  // Marks the mode active (record STD_DISABLED false) and announces it.
  void activate();
  // The mirror listener of every module (user = the module).
  static void onMirror(void* module);

  // --- the mode manager's side ---
  // The stored request becomes the record; modules listen and read.
  void load(const zl::message& stored);
  void unload();
  bool usable();
  void conditionCheck();
  void deactivate();

  bool active() {
    refreshStale();
    return active_;
  }
  bool applying() const { return applying_; }
  const zl::message& record() {
    refreshStale();
    return record_;
  }
  const zl::message& lastRequest() const { return lastRequest_; }
  const vector<Mod*>& modules() const { return modules_; }
  ModeHost* host() const { return host_; }

 private:
  void markStale(Mod* m);
  // Takes the mode off the stale list; the list's refresh is forgotten once
  // no mode is left on it.
  void forgetStale();
  // Reads the stale modules again (bases first), checks the conditions and
  // announces the record.
  void refreshStale();
  // Refreshes every listed mode: the call REFRESH_TICKS after the first of
  // them went stale.
  static void refreshAllStale();
  static zl::LaterCall& refreshLater();
  void sendLaterReplies();

  struct LaterReply {
    zl::message request;
    zl::message reply;
  };

  ModeHost* host_;
  vector<Mod*> modules_;
  vector<Mod*> conditions_;
  bool active_ = false;
  bool applying_ = false;
  zl::message record_;
  zl::message lastRequest_;
  unsigned subscribers_ = 0;
  vector<string> failureNotes_;
  string writeError_;
  bool writeFailed_ = false;
  bool stale_ = false;       // some module is stale; listed in staleModes
  bool refreshing_ = false;  // refreshStale is running
  vector<LaterReply> laterReplies_;  // sets answered on the next pass
  zl::LaterCall replyLater_{[this] { sendLaterReplies(); }, 0};
};

}  // namespace brisconf
