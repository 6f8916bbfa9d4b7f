// The device mode: the settings message and the resolved value.
//
// zl::OMXMode is the resolved device-mode value that the start-up guard
// writes at boot and every program reads with zl::omxMode(). Its file form,
// rootPath("/ram/omxmode"), is fixed (SIZE bytes, integers little-endian):
//
//   byte  0      always 1
//   byte  1      flagged: known malicious configuration was found
//   bytes 2-18   mode switches 12 to 28 (byte k = switch k + 10), 1 or 0
//   byte  19     always 255
//   byte  20     1 when the soft-reboot marker was seen at start
//   byte  21     1 when the no-ping reboot marker was seen at start
//   bytes 22-23  zero
//   bytes 24-31  start count (u64)
//   bytes 32-51  zero (further members)
//   bytes 52-63  feature bitmap, 3 x u32: feature n is bit n % 32 of word n / 32
//
// Without the file, or for bytes a shorter file does not hold, the value is
// the default: every switch on, not flagged, no features.
//
// The device-mode message (the settings) is record 0 of the store
// "/zelu/store/omxmode": field 1 the current mode, 2 a pending change, 3
// apply now.
//
// zl::getPackageArch(): the package architecture; the first line of
// rootPath("/zelu/etc/arch") when that file exists, else "x86".
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/message.h"

namespace zl {

struct OMXMode {
  enum { SIZE = 64, SWITCH_FIRST = 12, SWITCH_LAST = 28, FEATURES = 96 };

  uint8_t first = 1;
  uint8_t flagged = 0;
  uint8_t switches[SWITCH_LAST - SWITCH_FIRST + 1];  // switch 12 first
  uint8_t next = 255;
  uint8_t softReboot = 0;
  uint8_t nopingReboot = 0;
  uint64_t startCount = 0;
  uint32_t features[3] = {0, 0, 0};

  // The default value: every switch on.
  OMXMode();
  // All zero (as the start-up guard starts), with the two fixed bytes.
  static OMXMode zero();

  // Byte i of the file form (0 past its end).
  unsigned char operator[](unsigned i) const;
  // Switch n (12 to 28); false for other numbers.
  bool switchOn(unsigned n) const;
  void setSwitch(unsigned n, bool on);
  // Feature n (0 to 95).
  bool hasFeature(unsigned n) const;
  void setFeature(unsigned n, bool on);

  // The file form and back. fromBytes keeps the default for bytes beyond len.
  void toBytes(unsigned char out[SIZE]) const;
  static OMXMode fromBytes(const unsigned char* data, unsigned len);

  // Writes the value to rootPath("/ram/omxmode") (temporary file, fsync,
  // rename; mode 0644). From then on zl::omxMode() returns it.
  bool save() const;

  // The stored device-mode message (empty when none). *flag (when not null)
  // is true when a stored message was read, false when there was none or the
  // store was damaged: then the message should be saved again.
  static message loadMsg(bool* flag);
  // Stores the device-mode message. False when the write failed.
  static bool saveMsg(const message& msg);
};

OMXMode omxMode();
string getPackageArch();

}  // namespace zl
