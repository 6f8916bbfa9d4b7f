// The engine client: the one handle of the packet engine's device that the
// whole process shares. The first user loads the module ("misc/morvane.ko")
// and opens rootPath("/dev/morvane") through the device seam (so the
// stand-in engine serves it where the module does not exist); the handle
// closes one second after the last user lets it go.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kstub/device.h"
#include "platform/qmsg/runner.h"
#include "services/packetgen/engine_records.h"

namespace pgen {

class EngineDevice {
 public:
  EngineDevice();
  // One more user: 0, or the error number of a failed open (logged
  // "could not open morvane device: <errno>"; no use is counted then).
  int open();
  // One user less; the handle closes 1 s after the last.
  void release();
  // Closes a handle that waits for its delayed close (start of a run).
  void closeIdle();
  bool isOpen() const { return dev_.isOpen(); }
  unsigned users() const { return users_; }

  // The ioctl with its record: 0, or the error number.
  int ioctl(unsigned long request, void* rec, size_t len);
  // As ioctl, and a failure is logged with the ioctl's name.
  int call(unsigned long request, const char* name, void* rec, size_t len);

  int setIface(morvane_iface_parameters& p) {
    return call(MORVANE_IOCTL_SET_IFACE, "MORVANE_IOCTL_SET_IFACE", &p, sizeof p);
  }
  int setStream(morvane_stream_parameters& p) {
    return call(MORVANE_IOCTL_SET_STREAM, "MORVANE_IOCTL_SET_STREAM", &p, sizeof p);
  }
  int config(morvane_config_parameters& p) {
    return call(MORVANE_IOCTL_CONFIG, "MORVANE_IOCTL_CONFIG", &p, sizeof p);
  }
  bool route(morvane_route_parameters& p) {
    return call(MORVANE_IOCTL_ROUTE, "MORVANE_IOCTL_ROUTE", &p, sizeof p) == 0;
  }
  bool route6(morvane_route6_parameters& p) {
    return call(MORVANE_IOCTL_ROUTE6, "MORVANE_IOCTL_ROUTE6", &p, sizeof p) == 0;
  }
  // Only the used part of the frame goes to a stand-in engine; the module
  // reads the whole record from this memory either way.
  int inject(morvane_inject& p) {
    size_t used = offsetof(morvane_inject, frame) + (p.len < MORVANE_INJECT_MAX ? p.len : MORVANE_INJECT_MAX);
    return call(MORVANE_IOCTL_INJECT, "MORVANE_IOCTL_INJECT", &p, used);
  }
  // Injects frames in order, as many injections as one call each, but a
  // stand-in engine gets them in few round trips (kstub::Device::ioctlBatch).
  // Each failure is logged as inject's is; the number of failed frames.
  unsigned injectMany(morvane_inject* recs, unsigned n);

 private:
  void delayedClose();

  kstub::Device dev_;
  vector<kstub::Device::Call> calls_;
  unsigned users_ = 0;
  zl::Timer closeTimer_;
};

// Opens the engine for the scope of one short use.
class EngineUse {
 public:
  explicit EngineUse(EngineDevice& e) : e_(e), err_(e.open()) {}
  ~EngineUse() {
    if (!err_) e_.release();
  }
  EngineUse(const EngineUse&) = delete;
  EngineUse& operator=(const EngineUse&) = delete;
  // 0 when the engine is open.
  int error() const { return err_; }

 private:
  EngineDevice& e_;
  int err_;
};

}  // namespace pgen
