// ModeManager: the quick-setup process's loop. It keeps the capability
// bitmap (which set-up modes the router offers, recomputed whenever the
// interface mirror changes), the active mode and the store file
// "/zelu/store/brisconf": record 0xfffffffe {u32 1 = active mode - 1} and
// records 0 to 17, the last request applied to mode id + 1.
//
// Loop command 5 (policy bit 0x40) answers {u32 1 = caps}.
#pragma once

#include <stdint.h>

#include "platform/qmsg/looper.h"
#include "platform/qmsg/store.h"
#include "services/brisconf/objmap.h"

namespace brisconf {

class ModeManager : public zl::Looper {
 public:
  enum : uint32_t { CMD_CAPS = 5, CAPS_POLICY = 0x40, ACTIVE_RECORD = 0xfffffffeu, MODES = 18 };

  ModeManager();
  ~ModeManager() override;

  // Follows `ifaces` (the interface mirror) for the capability bitmap and
  // computes it once now.
  void watchInterfaces(ObjMap* ifaces);
  void computeCaps();

  uint32_t caps() const { return caps_; }
  unsigned active() const { return active_; }
  bool lteKit() const { return lteKit_; }
  zl::Store& store() { return store_; }

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  static void onInterfaces(void* self);

  zl::Store store_;
  ObjMap* ifaces_ = nullptr;
  uint32_t caps_ = 0;
  unsigned active_ = 0;
  bool lteKit_ = false;
};

}  // namespace brisconf
