/*
 * Applies one usage event to a UPS. The low-battery and mains usages are handled first by their
 * codes, whether or not the table has bound them; then the value goes through the store callback
 * to the bound entries that match.
 */
#include "services/ups/usb_events.h"

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/ups/logs.h"
#include "services/ups/policy.h"

namespace ups {

namespace {
const uint32_t BELOW_CAPACITY = 0x850042u, AC_PRESENT = 0x8500D0u;
const uint32_t INDEX_NONE = 0xffffffffu;
}  // namespace

void applyUsageEvent(Ups& u, vector<HidEntry>& map, const uint32_t ref[6],
                     const function<void(HidEntry&, uint32_t)>& store) {
  uint32_t type = ref[0], id = ref[1], field = ref[2], usage = ref[3], code = ref[4], value = ref[5];
  cout << "poll: rtype " << type << " rid " << id << " fidx " << field << " uidx " << usage << " ucode " << hex
       << code << dec << " val " << int32_t(value) << endl;
  if (code == BELOW_CAPACITY) {
    cout << "UPS: Below remaining " << value << endl;
    if (value) powerAction(u, true);
  } else if (code == AC_PRESENT) {
    if (value) {
      if (!u.onLine()) {
        u.values.set(K_ON_LINE, true);
        u.onBatterySince = 0;
        infoLog() << "USB UPS AC power on" << endl;
      }
      cout << "UPS: USB: AC Power on" << endl;
    } else {
      // onBatterySince doubles as the mark of an outage: repeated power-off events keep the time
      // of the first, and the return of mains sets it back to 0.
      if (u.onBatterySince == 0) {
        u.values.set(K_ON_LINE, false);
        u.onBatterySince = zl::getUptime();
        infoLog() << "USB UPS AC power off" << endl;
      }
      cout << "UPS: USB: AC Power off" << endl;
    }
  }
  for (HidEntry& e : map) {
    if (!e.bound || e.reportType != type || e.reportId != id || e.usage != code) continue;
    // Without a field index, report type, report id and usage code decide the match alone.
    if (field != INDEX_NONE && e.fieldIndex != field) continue;
    // An index outside the bound field names no usage of it.
    if (field != INDEX_NONE && usage >= e.fieldUsages) continue;
    store(e, value);
  }
}

}  // namespace ups
