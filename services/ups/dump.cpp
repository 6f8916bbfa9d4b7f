/*
 * Tries each hiddev path in turn and prints a heading and the report walk for those that open as
 * power devices.
 */
#include "services/ups/dump.h"

#include "core/iostream.h"
#include "services/ups/hid.h"
#include "services/ups/values.h"

namespace ups {

int dumpDevices() {
  for (unsigned n = 0; n < HID_MAX_DEVICES; ++n) {
    HidDevice dev;
    if (!dev.open(hidPath(n))) continue;
    cout << string(30, '=') << " UPS " << n << "," << dev.product() << endl;
    // Built anew per device: the walk marks entries bound, and a reused table would show them as
    // used.
    vector<HidEntry> map = hidTable(dev.product());
    walkReports(dev, map, nullptr);
    dev.close();
  }
  cout << flush;
  return 0;
}

}  // namespace ups
