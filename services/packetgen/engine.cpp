/*
 * Shares one device handle among counted users and turns failed calls into error numbers and log
 * lines. The first open loads the module and opens the device; release drops a use and starts a
 * timer, whose callback closes the handle if nobody has come back. Callers must pair each
 * successful open with one release.
 */
#include "services/packetgen/engine.h"

#include <errno.h>
#include <fcntl.h>

#include "core/iostream.h"
#include "platform/qmsg/ioctl_error.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace pgen {

EngineDevice::EngineDevice() { closeTimer_.setCallback([this] { delayedClose(); }); }

int EngineDevice::open() {
  // A handle still waiting for its delayed close is simply taken over. The timer may keep running,
  // because delayedClose does nothing while there are users.
  if (!dev_.isOpen()) {
    insmod("misc/morvane.ko", "");
    if (dev_.open(zl::rootPath("/dev/morvane").c_str(), O_RDWR) != 0) {
      // EIO stands in for an errno of 0, so that a failure cannot be returned as success.
      int err = errno ? errno : EIO;
      cout << "could not open morvane device: " << err << endl;
      return err;
    }
    cout << "kernel: open" << endl;
  }
  ++users_;
  return 0;
}

void EngineDevice::release() {
  if (users_) --users_;
  closeTimer_.stop();
  closeTimer_.start(100);
}

void EngineDevice::delayedClose() {
  if (users_ || !dev_.isOpen()) return;
  dev_.close();
  cout << "kernel: close" << endl;
}

void EngineDevice::closeIdle() {
  if (!dev_.isOpen() || users_) return;
  closeTimer_.stop();
  dev_.close();
  cout << "kernel: close" << endl;
}

int EngineDevice::ioctl(unsigned long request, void* rec, size_t len) {
  if (!dev_.isOpen()) return EBADF;
  if (dev_.ioctl(request, rec, len) < 0) return errno ? errno : EIO;
  return 0;
}

int EngineDevice::call(unsigned long request, const char* name, void* rec, size_t len) {
  int err = ioctl(request, rec, len);
  if (err) cout << zl::ioctlErrorStr("", name, err) << endl;
  return err;
}

unsigned EngineDevice::injectMany(morvane_inject* recs, unsigned n) {
  if (!dev_.isOpen()) {
    for (unsigned i = 0; i < n; ++i) cout << zl::ioctlErrorStr("", "MORVANE_IOCTL_INJECT", EBADF) << endl;
    return n;
  }
  // The loops over calls_ below rely on it having exactly one entry for each record.
  calls_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    morvane_inject& p = recs[i];
    kstub::Device::Call& c = calls_[i];
    c.request = MORVANE_IOCTL_INJECT;
    c.buf = &p;
    c.len = offsetof(morvane_inject, frame) + (p.len < MORVANE_INJECT_MAX ? p.len : MORVANE_INJECT_MAX);
    c.readBack = false;  // the engine only reads the record
    c.result = 0;
    c.err = 0;
  }
  unsigned failed = 0;
  if (dev_.ioctlBatch(calls_.data(), n) < 0) {
    int err = errno ? errno : EIO;
    // When the batch itself fails, no single result counts: each frame is marked with the same
    // error, then logged and counted below.
    for (kstub::Device::Call& c : calls_) {
      c.result = -1;
      c.err = err;
    }
  }
  for (const kstub::Device::Call& c : calls_) {
    if (c.result >= 0) continue;
    ++failed;
    cout << zl::ioctlErrorStr("", "MORVANE_IOCTL_INJECT", c.err ? c.err : EIO) << endl;
  }
  return failed;
}

}  // namespace pgen
