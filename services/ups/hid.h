// A USB HID power device ("/dev/usb/hiddev" n) through the device seam: the
// open that identifies a power device, its strings, and the report walk
// that binds the usages of the HID table to the device's reports.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/kstub/device.h"
#include "services/ups/values.h"

namespace ups {

enum : unsigned { HID_MAX_DEVICES = 256, HID_STRING_MAX = 256 };

// The path of device n.
string hidPath(unsigned n);

class HidDevice {
 public:
  // Opens `path` read-write when it is a power device (an application
  // collection on page 0x84): usage references on, reports read, product
  // name known. False (closed) otherwise.
  bool open(const string& path);
  void close() { dev_.close(); }
  bool isOpen() const { return dev_.isOpen(); }
  int pollFd() const { return dev_.pollFd(); }
  kstub::Device& device() { return dev_; }

  const string& product() const { return product_; }
  // The serial number (usage 0x8400FF); empty when it cannot be read.
  string serialNumber() { return deviceString(0x8400FFu); }
  // String descriptor `index`, at most HID_STRING_MAX bytes; false when the
  // device refuses it.
  bool stringAt(uint32_t index, string& out);

 private:
  string deviceString(uint32_t usage);
  kstub::Device dev_;
  string product_;
};

// A hiddev request on a buffer of `len` bytes: the result, or -1 with errno.
typedef function<int(unsigned long request, void* arg, size_t len)> HidIoctl;

// Walks every report of types input, output and feature and every usage of
// their fields, printing each usage's line; binds the first free entry of
// `map` that the usage's collections fit and calls `bound` with its value
// (may be empty).
void walkReports(const HidIoctl& io, vector<HidEntry>& map, function<void(HidEntry&, uint32_t)> bound);
void walkReports(HidDevice& dev, vector<HidEntry>& map, function<void(HidEntry&, uint32_t)> bound);

}  // namespace ups
