/*
 * Recognises USB power devices and ties their usages to entries of the HID table. HidDevice::open
 * must succeed first: it checks the application collections, sets the reference flag, loads the
 * reports and reads the product name, which callers use to choose a table. walkReports then
 * enumerates reports, fields and usages, and fills in the table entry that fits each usage. The
 * walk sees the device only through a request function, so it runs equally on a real device or a
 * model.
 */
#include "services/ups/hid.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/hiddev.h>
#include <stdio.h>
#include <string.h>

#include "core/iostream.h"

namespace ups {

string hidPath(unsigned n) {
  char b[32];
  snprintf(b, sizeof b, "/dev/usb/hiddev%u", n);
  return string(b);
}

bool HidDevice::open(const string& path) {
  // Cleared first, so a failed open does not leave the previous device's name behind.
  product_.clear();
  if (dev_.open(path.c_str(), O_RDWR) < 0) return false;
  bool power = false;
  for (unsigned i = 0;; ++i) {
    int app = dev_.ioctlValue(HIDIOCAPPLICATION, i);
    if (app <= 0) break;
    // The upper 16 bits are the usage page: 0x840004 gives 0x84 and is accepted, 0x10006 gives 1
    // and is not.
    if ((uint32_t(app) >> 16) == 0x84) {
      power = true;
      break;
    }
  }
  if (!power) {
    dev_.close();
    return false;
  }
  // With this flag, reads from the device deliver whole hiddev_usage_ref records instead of the
  // shorter hiddev_event.
  int flags = HIDDEV_FLAG_UREF;
  if (dev_.ioctl(HIDIOCSFLAG, &flags, sizeof flags) < 0) {
    cerr << "UPS: USB: Unable to set descriptor UREF flag" << endl;
    dev_.close();
    return false;
  }
  // Makes the kernel fetch the report values from the device, so the usage requests that follow
  // return current data.
  if (dev_.ioctlValue(HIDIOCINITREPORT, 0) < 0) {
    cerr << "Unable to initialize USB device report" << endl;
    dev_.close();
    return false;
  }
  product_ = deviceString(0x8400FEu);
  return true;
}

bool HidDevice::stringAt(uint32_t index, string& out) {
  struct hiddev_string_descriptor sd;
  memset(&sd, 0, sizeof sd);
  sd.index = int(index);
  if (dev_.ioctl(HIDIOCGSTRING, &sd, sizeof sd) < 0) return false;
  // Always terminated, whatever the device wrote.
  sd.value[HID_STRING_MAX - 1] = 0;
  out = trimDeviceString(sd.value, unsigned(strlen(sd.value)));
  return true;
}

string HidDevice::deviceString(uint32_t usage) {
  struct hiddev_usage_ref ref;
  memset(&ref, 0, sizeof ref);
  ref.report_type = HID_REPORT_TYPE_FEATURE;
  // The unknown id makes the kernel find the report by usage code. The value it returns is not the
  // text but the index of a string descriptor, which stringAt fetches.
  ref.report_id = HID_REPORT_ID_UNKNOWN;
  ref.usage_code = usage;
  if (dev_.ioctl(HIDIOCGUSAGE, &ref, sizeof ref) < 0) return string();
  string s;
  if (!stringAt(uint32_t(ref.value), s)) return string();
  return s;
}

namespace {

int signed4(uint32_t v) {
  // The exponent is a four-bit two's complement number: 7 stays 7, 8 becomes -8 and 0xF becomes
  // -1.
  int x = int(v & 0xf);
  return x > 7 ? x - 16 : x;
}

// The first entry the usage's collections take, or -1.
int findEntry(const vector<HidEntry>& map, uint32_t code, uint32_t physical, uint32_t logical) {
  for (unsigned i = 0; i < map.size(); ++i) {
    const HidEntry& e = map[i];
    // Entries with usage 0 never match.
    if (e.usage != code || e.usage == 0) continue;
    // An entry with collection 0 fits any usage of its code: a zero physical equals it, and a
    // nonzero one meets the last test. Table order therefore matters, and specific entries must
    // precede such a general one. Whether the entry is already bound plays no part here.
    if (e.collection == physical || e.collection == logical || (e.collection == 0 && physical != 0)) return int(i);
  }
  return -1;
}

bool knownElsewhere(const vector<HidEntry>& map, uint32_t code) {
  for (const HidEntry& e : map)
    if (e.usage != 0 && e.usage == code) return true;
  return false;
}

}  // namespace

void walkReports(HidDevice& dev, vector<HidEntry>& map, function<void(HidEntry&, uint32_t)> bound) {
  kstub::Device& d = dev.device();
  walkReports([&d](unsigned long request, void* arg, size_t len) { return d.ioctl(request, arg, len); }, map, bound);
}

void walkReports(const HidIoctl& io, vector<HidEntry>& map, function<void(HidEntry&, uint32_t)> bound) {
  const uint32_t types[] = {HID_REPORT_TYPE_INPUT, HID_REPORT_TYPE_OUTPUT, HID_REPORT_TYPE_FEATURE};
  for (uint32_t type : types) {
    struct hiddev_report_info ri;
    memset(&ri, 0, sizeof ri);
    ri.report_type = type;
    ri.report_id = HID_REPORT_ID_FIRST;
    // A device could loop its reports for ever; ids are one byte.
    for (unsigned reports = 0; reports < 256 && io(HIDIOCGREPORTINFO, &ri, sizeof ri) >= 0; ++reports) {
      // The counts come from the device, so both loops have a fixed cap as well.
      for (uint32_t f = 0; f < ri.num_fields && f < 256; ++f) {
        struct hiddev_field_info fi;
        memset(&fi, 0, sizeof fi);
        fi.report_type = ri.report_type;
        fi.report_id = ri.report_id;
        fi.field_index = f;
        if (io(HIDIOCGFIELDINFO, &fi, sizeof fi) < 0) continue;
        for (uint32_t u = 0; u < fi.maxusage && u < 1024; ++u) {
          struct hiddev_usage_ref ref;
          memset(&ref, 0, sizeof ref);
          ref.report_type = ri.report_type;
          ref.report_id = ri.report_id;
          ref.field_index = f;
          ref.usage_index = u;
          // The first request turns the position into a usage code; the second reads the value at
          // that same position into the same record.
          if (io(HIDIOCGUCODE, &ref, sizeof ref) < 0 || ref.usage_code == 0) continue;
          if (io(HIDIOCGUSAGE, &ref, sizeof ref) < 0) continue;
          uint32_t code = ref.usage_code;
          if (fi.physical != 0 || fi.logical != 0)
            cout << "usage: 0x" << hex << code << ", physical: 0x" << fi.physical << ", logical: 0x" << fi.logical
                 << dec;
          int i = findEntry(map, code, fi.physical, fi.logical);
          if (i >= 0 && map[unsigned(i)].bound) {
            // The first usage to reach an entry keeps it; later ones are only printed.
            cout << ", used" << endl;
          } else if (i >= 0) {
            HidEntry& e = map[unsigned(i)];
            cout << endl;
            cout << "  match, report id: 0x" << ri.report_id << ", report type: " << ri.report_type
                 << ", unit_exponent: " << int32_t(fi.unit_exponent) << ", unit: " << hex << fi.unit << dec
                 << ", lmin: " << fi.logical_minimum << ", lmax: " << fi.logical_maximum
                 << ", pmin: " << fi.physical_minimum << ", pmax: " << fi.physical_maximum << endl;
            e.bound = true;
            e.reportType = ri.report_type;
            e.reportId = ri.report_id;
            e.fieldIndex = f;
            e.usageIndex = u;
            e.fieldUsages = fi.maxusage;
            e.unitExponent = signed4(uint32_t(fi.unit_exponent));
            e.unit = fi.unit;
            e.logicalMin = fi.logical_minimum;
            e.logicalMax = fi.logical_maximum;
            e.physicalMin = fi.physical_minimum;
            e.physicalMax = fi.physical_maximum;
            // Called last, so the callback sees the entry with its report position, unit and
            // limits filled in.
            if (bound) bound(e, uint32_t(ref.value));
          } else if (knownElsewhere(map, code)) {
            // The star marks a usage whose code is in the table, but only under other collections.
            cout << ", *" << endl;
          } else {
            cout << endl;
          }
        }
      }
      // With this bit set, the next request returns the report that follows the current id.
      ri.report_id |= HID_REPORT_ID_NEXT;
    }
  }
}

}  // namespace ups
