// ModeManager: the quick-setup process's loop. It keeps the capability
// bitmap (which set-up modes the router offers, recomputed whenever the
// interface mirror changes), the active mode and the store file
// "/zelu/store/brisconf": record 0xfffffffe {u32 1 = active mode - 1} and
// records 0 to 17, the last request applied to mode id + 1, saved once per
// set at the end of its loop pass (before its reply).
//
// Loop command 5 (policy bit 0x40) answers {u32 1 = caps}.
//
// The modes are loaded (their stored requests read, their modules listening
// to their mirrors) only while somebody subscribes to a mode or to the loop's
// own handler, or for one second after a get or set; then the active mode is
// chosen again: the stored one while it is usable, else by the capability
// bits and the board name (environment variable "board").
#pragma once

#include <stdint.h>

#include "platform/qmsg/later_call.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/store.h"
#include "services/brisconf/mirror/objmap.h"
#include "services/brisconf/setup_mode.h"

namespace brisconf {

class ModeManager : public zl::Looper, public ModeHost {
 public:
  enum : uint32_t { CMD_CAPS = 5, CAPS_POLICY = 0x40, ACTIVE_RECORD = 0xfffffffeu, MODES = 18,
         UNLOAD_TICKS = 100 };

  ModeManager();
  ~ModeManager() override;

  // Follows `ifaces` (the interface mirror) for the capability bitmap and
  // computes it once now; a change of the mirror computes it again a tick
  // later (at once when it is needed sooner).
  void watchInterfaces(ObjMap* ifaces);
  void computeCaps();

  uint32_t caps() {
    capsLater_.now();
    return caps_;
  }
  unsigned active() const { return active_; }
  bool lteKit() const { return lteKit_; }
  zl::Store& store() { return store_; }

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  void subscriptionRemoved(const zl::Subscription& sub) override;

  // Registers `mode` as handler `number` (1 to 18).
  void addMode(unsigned number, SetupMode* mode);
  SetupMode* mode(unsigned number) const { return number >= 1 && number <= MODES ? modes_[number] : nullptr; }
  bool loaded() const { return loaded_; }
  // The active mode's WAN list, -1 when no mode is active.
  uint32_t activeWanList() const;

  void loadModes();
  void unloadModes();

  // ModeHost
  void setActiveMode(SetupMode* mode, const zl::message& request) override;
  void modeWentDown(SetupMode* mode) override;
  void ensureLoaded() override;
  void firstSubscriber() override;
  void lastSubscriber() override;

 private:
  unsigned numberOf(SetupMode* m) const;
  unsigned chooseActive() const;
  unsigned lowestOffered() const;
  void stopUnloadTimer();
  static void onInterfaces(void* self);

  zl::Store store_;
  ObjMap* ifaces_ = nullptr;
  uint32_t caps_ = 0;
  unsigned active_ = 0;
  bool lteKit_ = false;
  bool loaded_ = false;
  unsigned subscribers_ = 0;
  unsigned unloadTimer_ = 0;
  SetupMode* modes_[MODES + 1] = {};
  zl::LaterCall capsLater_{[this] { computeCaps(); }};
};

}  // namespace brisconf
