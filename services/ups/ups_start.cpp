// Starting a UPS: the transport its port names.
#include "platform/qmsg/errors.h"
#include "services/ups/serial.h"
#include "services/ups/usb.h"
#include "services/ups/ups.h"

namespace ups {

zl::message Ups::start(bool retry) {
  stop();
  if (isUsb())
    link_ = new UsbLink(*this);
  else
    link_ = new SerialLink(*this);
  zl::message r = link_->start(retry);
  if (zl::isError(r) && enabled()) {
    invalid = true;
    changed();
  }
  return r;
}

}  // namespace ups
