// The value tables of a UPS: value index 0 to 27 names one quantity or
// action. The serial table gives its one-letter command and how the reply
// becomes a value; the HID table gives its usage on a USB power device and
// how the raw value is scaled. Both fill the same values message (keys in
// ups.h).
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace ups {

enum : unsigned { VALUE_COUNT = 28 };

// Value types, the bus's tagged-key type codes.
enum : uint32_t { VT_NONE = 0, VT_NUMBER = 0x08000000u, VT_TEXT = 0x20000000u };
enum : uint32_t { NO_KEY = 0 };

enum SerialParser : unsigned {
  SP_NONE,
  SP_CAPABILITIES,
  SP_SMART,
  SP_STATUS,
  SP_TRANSFER,
  SP_RUNTIME,
  SP_SELFTEST,
  SP_ALARM,
  SP_CALIBRATION,
};

struct SerialEntry {
  unsigned char command;  // 0 = none
  uint32_t type;
  int exponent;
  uint32_t key;
  SerialParser parser;
};

// The entry of a value index; an index without a command has command 255.
SerialEntry serialEntry(unsigned index);

enum HidKind : unsigned { HK_NONE = 0, HK_NUMBER = 1, HK_NUMBER2 = 2, HK_STRING = 4, HK_DATE = 5 };
enum HidConverter : unsigned { HC_NONE, HC_STATUS, HC_ALARM };

// One usage of the HID table and, once bound to the device's reports, where
// it sits.
struct HidEntry {
  uint32_t usage = 0;       // page << 16 | usage; 0 = none
  uint32_t collection = 0;  // collection usage, 0 = any
  HidKind kind = HK_NONE;
  uint32_t type = VT_NONE;  // VT_NONE here: on/off
  int exponent = 0;
  uint32_t key = NO_KEY;
  HidConverter converter = HC_NONE;
  // Binding.
  bool bound = false;
  uint32_t reportType = 0, reportId = 0, fieldIndex = 0, usageIndex = 0;
  uint32_t fieldUsages = 0;  // usages of the bound field
  int unitExponent = 0;  // 4-bit signed
  uint32_t unit = 0;
  int32_t logicalMin = 0, logicalMax = 0, physicalMin = 0, physicalMax = 0;
  uint32_t pending = 0;  // a value to write, 0 = none
};

// The HID table as a product uses it: the battery collection of indexes
// 11, 12 and 13 depends on the product name.
vector<HidEntry> hidTable(const string& product);
HidEntry hidEntry(unsigned index, const string& product);

// --- conversions ---

// A serial number reply stored as a u32 of exponent `exponent`.
uint32_t serialNumber(const char* text, unsigned len, int exponent);

// Runs a reply parser over `reply` (without its line end) into `values`;
// false when the parser refuses it. SP_CAPABILITIES keeps the text in
// `capabilities`.
bool runSerialParser(SerialParser p, const string& reply, zl::message& values, string& capabilities);

// A HID number value (kinds 1 and 2) after unit and exponent scaling.
uint32_t hidNumber(const HidEntry& e, uint32_t v);
// Stores a HID value under the entry's key (numbers, on/off, dates and the
// converters; strings come through hidStoreString).
void hidStoreValue(const HidEntry& e, uint32_t v, zl::message& values);
// A string descriptor's text, cut after the last letter or digit.
string trimDeviceString(const char* text, unsigned len);
// The packed date of kind 5 as "%04d-%02d-%02d".
string hidDate(uint32_t v);

// The status bits: bits 0..7 to the keys of each transport's order.
void setStatusBits(uint32_t v, bool serialOrder, zl::message& values);

}  // namespace ups
