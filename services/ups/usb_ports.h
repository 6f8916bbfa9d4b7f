// The USB port list [54,2]: one entry per USB power device that can be
// chosen as a UPS port (id 0x80000002 + n for "/dev/usb/hiddev" n, named
// "usbhid" n + 1). Only the platform's USB notice from [6] rescans it;
// users cannot change it.
#pragma once

#include "platform/qbox/amap.h"

namespace ups {

class UsbPorts : public AMap {
 public:
  UsbPorts();
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  // Lists exactly the devices that open as power devices.
  void rescan();
};

}  // namespace ups
