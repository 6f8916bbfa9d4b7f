/*
 * Keeps a list of the USB devices that can serve as UPS ports. A notice from the platform leads to
 * rescan(), which probes the device numbers in turn, adds a row for a newly found device and
 * removes the row of one that no longer opens. Add, set and remove checks answer with an error.
 */
#include "services/ups/usb_ports.h"

#include <stdio.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/ups/hid.h"
#include "services/ups/ups.h"

namespace ups {

UsbPorts::UsbPorts() : AMap(nullptr, 0x80000001u, 0xfffffffeu) {}

zl::message UsbPorts::checkAdd(Object*) { return zl::errorMsg(ERR_NOTIMP, ""); }
zl::message UsbPorts::checkSet(Object*, Object*) { return zl::errorMsg(ERR_NOTIMP, ""); }
zl::message UsbPorts::checkRemove(Object*) { return zl::errorMsg(ERR_NOTIMP, ""); }

zl::message UsbPorts::cmdUnknown(const zl::message& req, unsigned cmd) {
  // Only the platform's own notice (from [6] itself, not one of its
  // handlers) says that USB devices came or went.
  const vector<uint32_t>* from = req.find(SYS_FROM);
  if (cmd == CMD_NOTIFY && from && from->size() == 1 && (*from)[0] == 6) rescan();
  // Other commands and senders get the same empty reply, not an error.
  return zl::message();
}

void UsbPorts::rescan() {
  cout << "monitorUsbChanges()" << endl;
  unsigned found = 0;
  for (unsigned n = 0; n < HID_MAX_DEVICES; ++n) {
    unsigned id = USB_PORT_BASE + n;
    HidDevice dev;
    // Opened just to learn whether a device answers there, and closed at once.
    if (dev.open(hidPath(n))) {
      dev.close();
      ++found;
      if (!find(id)) {
        PlainObject* p = new PlainObject;
        char name[24];
        snprintf(name, sizeof name, "usbhid%u", n + 1);
        p->fields().set(STD_NAME, name);
        // A refused object has no owner in the table, so it is freed here.
        if (!addWithId(p, id, false)) delete p;
      }
    } else if (Object* o = find(id)) {
      remove(o);
    }
  }
  cout << "UsbPortMan: now: " << count() << " ups, had: " << found << endl;
}

}  // namespace ups
