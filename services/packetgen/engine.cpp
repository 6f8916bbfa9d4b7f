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
  if (!dev_.isOpen()) {
    insmod("misc/morvane.ko", "");
    if (dev_.open(zl::rootPath("/dev/morvane").c_str(), O_RDWR) != 0) {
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

}  // namespace pgen
