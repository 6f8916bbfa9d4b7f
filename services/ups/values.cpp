/*
 * Turns raw UPS readings into keyed values in a message, for serial replies and for HID usages.
 * Two constant tables share one range of slots: kSerial gives a slot its command and parser, kHid
 * its usage and conversion. hidTable() expands kHid into the entries that a USB link binds to
 * reports, and hidStoreValue() later converts what is read through them. serialNumber() and
 * runSerialParser() do the like for text. Results depend on the arguments alone; no state is kept
 * between calls.
 */
#include "services/ups/values.h"

#include <stdio.h>
#include <string.h>

#include "core/iostream.h"

namespace ups {

namespace {

// The position in the array is the slot number, so rows must keep their order. Slot 6, for
// example, is 'f' here and usage 0x850066 in kHid, both with key 12. Command 0 marks an empty
// slot.
const SerialEntry kSerial[VALUE_COUNT] = {
    {0, VT_NONE, 0, NO_KEY, SP_NONE},
    {'a', VT_TEXT, 0, NO_KEY, SP_CAPABILITIES},
    {'Y', VT_TEXT, 0, NO_KEY, SP_SMART},
    {'Q', VT_NUMBER, 0, NO_KEY, SP_STATUS},
    {'n', VT_TEXT, 0, 10, SP_NONE},
    {0x01, VT_TEXT, 0, 8, SP_NONE},
    {'f', VT_NUMBER, 0, 12, SP_NONE},
    {'G', VT_TEXT, 0, 20, SP_TRANSFER},
    {'L', VT_NUMBER, -2, 14, SP_NONE},
    {'O', VT_NUMBER, -2, 15, SP_NONE},
    {'P', VT_NUMBER, 0, 16, SP_NONE},
    {'B', VT_NUMBER, -2, 13, SP_NONE},
    {'C', VT_NUMBER, -2, 21, SP_NONE},
    {'g', VT_NUMBER, 0, 18, SP_NONE},
    {'m', VT_TEXT, 0, 11, SP_NONE},
    {'/', VT_NUMBER, 0, 16, SP_NONE},
    {'\\', VT_NUMBER, 0, NO_KEY, SP_NONE},
    {'F', VT_NUMBER, 0, 17, SP_NONE},
    {'b', VT_TEXT, 0, 9, SP_NONE},
    {'j', VT_NUMBER, 0, 23, SP_RUNTIME},
    {'A', VT_TEXT, 0, NO_KEY, SP_NONE},
    {'X', VT_TEXT, 0, 22, SP_SELFTEST},
    {'W', VT_TEXT, 0, NO_KEY, SP_NONE},
    {'k', VT_TEXT, 0, 24, SP_ALARM},
    {'-', VT_TEXT, 0, NO_KEY, SP_NONE},
    {'D', VT_TEXT, 0, 25, SP_CALIBRATION},
    {0, VT_NONE, 0, NO_KEY, SP_NONE},
    {0, VT_NONE, 0, NO_KEY, SP_NONE},
};

const uint32_t BATTERY = 0xffffffffu;  // the product's battery collection

struct HidRow {
  unsigned index;
  uint32_t usage, collection;
  HidKind kind;
  uint32_t type;
  int exponent;
  uint32_t key;
  HidConverter converter;
};

// Slots are named by the first column, so gaps are allowed. An exponent of -2 stores hundredths,
// and VT_NONE on a number stores a bool.
const HidRow kHid[] = {
    {3, 0xFF860060u, 0, HK_NUMBER, VT_NUMBER, 0, NO_KEY, HC_STATUS},
    {4, 0x8400FFu, 0, HK_STRING, VT_TEXT, 0, 10, HC_NONE},
    {5, 0x8400FEu, 0, HK_STRING, VT_TEXT, 0, 8, HC_NONE},
    {6, 0x850066u, 0, HK_NUMBER, VT_NUMBER, 0, 12, HC_NONE},
    {8, 0x840030u, 0x84001Au, HK_NUMBER, VT_NUMBER, -2, 14, HC_NONE},
    {9, 0x840030u, 0x84001Cu, HK_NUMBER, VT_NUMBER, -2, 15, HC_NONE},
    {10, 0x840035u, 0, HK_NUMBER, VT_NUMBER, 0, 16, HC_NONE},
    {11, 0x840030u, BATTERY, HK_NUMBER2, VT_NUMBER, -2, 13, HC_NONE},
    {12, 0x840036u, BATTERY, HK_NUMBER, VT_NUMBER, -2, 21, HC_NONE},
    {13, 0x840040u, BATTERY, HK_NUMBER, VT_NUMBER, 0, 18, HC_NONE},
    {14, 0x850085u, 0, HK_DATE, VT_TEXT, 0, 11, HC_NONE},
    {17, 0x840032u, 0x84001Cu, HK_NUMBER, VT_NUMBER, 0, 17, HC_NONE},
    {19, 0x850068u, 0x840024u, HK_NUMBER, VT_NUMBER, 0, 23, HC_NONE},
    {21, 0x840058u, 0x840012u, HK_NUMBER, VT_NUMBER, 0, 1, HC_NONE},
    {23, 0x84005Au, 0, HK_NUMBER, VT_NUMBER, 0, NO_KEY, HC_ALARM},
    {26, 0x8500D0u, 0, HK_NUMBER, VT_NONE, 0, 4, HC_NONE},
};

// Products whose battery values sit in collection 0x840024.
const char* const kBattery24[] = {"Smart-UPS_2200 FW:UPS", "Smart-UPS 1500 FW:UPS", "Smart-UPS 1000 FW:COM",
                                  "Back-UPS BX750MI"};

uint32_t batteryCollection(const string& product) {
  for (const char* p : kBattery24)
    if (strncmp(product.c_str(), p, strlen(p)) == 0) return 0x840024u;
  return 0x840012u;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fits 64 bits up to n = 19; beyond that the product wraps.
uint64_t pow10(unsigned n) {
  uint64_t v = 1;
  while (n--) v *= 10;
  return v;
}

void setText(zl::message& values, uint32_t key, const char* text) { values.set(zl::string_id(key), text); }

}  // namespace

SerialEntry serialEntry(unsigned index) {
  if (index >= VALUE_COUNT || kSerial[index].command == 0) {
    // 255 tells the caller that the slot has no command, whether it is empty or out of range.
    SerialEntry e = {255, VT_NONE, 0, NO_KEY, SP_NONE};
    return e;
  }
  return kSerial[index];
}

vector<HidEntry> hidTable(const string& product) {
  vector<HidEntry> t;
  t.resize(VALUE_COUNT);
  uint32_t battery = batteryCollection(product);
  for (const HidRow& r : kHid) {
    HidEntry& e = t[r.index];
    e.usage = r.usage;
    e.collection = r.collection == BATTERY ? battery : r.collection;
    e.kind = r.kind;
    e.type = r.type;
    e.exponent = r.exponent;
    e.key = r.key;
    e.converter = r.converter;
  }
  return t;
}

HidEntry hidEntry(unsigned index, const string& product) {
  if (index >= VALUE_COUNT) return HidEntry();
  return hidTable(product)[index];
}

// Reads decimal or 0x text and returns its value in units of 10^e, cut to an integer. "230.5" with
// e = -2 gives 20000 + 3000 + 0 + 50 = 23050. An unexpected character makes the whole result 0.
uint32_t serialNumber(const char* s, unsigned n, int e) {
  if (n == 0) return 0;
  unsigned i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
  }
  bool hexa = i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hexa) i += 2;
  // Integer and fraction digits; leading zeros of the integer part skipped.
  char intd[64], fracd[64];
  unsigned ni = 0, nf = 0;
  bool dot = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (hexa ? hexValue(c) < 0 : !isDigit(c)) return 0;
    if (!dot) {
      if (ni == 0 && c == '0') continue;
      if (ni < sizeof intd) intd[ni++] = c;
    } else if (nf < sizeof fracd) {
      fracd[nf++] = c;
    }
  }
  uint64_t v = 0;
  if (!hexa) {
    // Digit j has the power ni - 1 - j; its weight is that minus e.
    for (unsigned j = 0; j < ni + nf; ++j) {
      int w = int(ni) - 1 - int(j) - e;
      // Digits below the unit are cut off, not rounded: "27.56" with e = 0 gives 27. A weight
      // above 19 would not fit 64 bits.
      if (w < 0 || w > 19) continue;
      char c = j < ni ? intd[j] : fracd[j - ni];
      v += uint64_t(c - '0') * pow10(unsigned(w));
    }
  } else {
    unsigned taken = 0, frac = 0;
    // Sixteen hex digits fill v. Fraction digits are taken in as if whole and shifted out after
    // scaling, so they still count: "0x1.8" with e = -2 is 0x18 = 24, times 100 is 2400, shifted
    // by 4 is 150.
    for (unsigned j = 0; j < ni + nf && taken < 16; ++j, ++taken) {
      char c = j < ni ? intd[j] : fracd[j - ni];
      v = (v << 4) | uint64_t(hexValue(c));
      if (j >= ni) ++frac;
    }
    if (e > 0)
      v /= pow10(unsigned(e));
    else if (e < 0)
      v *= pow10(unsigned(-e));
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for 16 fraction digits.
    v = frac >= 16 ? 0 : v >> (4 * frac);
  }
  // Negative values come back in two's complement: "-5" returns 0xfffffffb.
  if (neg) v = uint64_t(0) - v;
  return uint32_t(v);
}

// Writes a bool for each of the eight bits, so a cleared bit turns its key false. The two orders
// differ in bits 1 and 2, which swap keys 28 and 29.
void setStatusBits(uint32_t v, bool serialOrder, zl::message& values) {
  static const uint32_t kSerialKeys[8] = {25, 29, 28, 4, 3, 30, 31, 27};
  static const uint32_t kHidKeys[8] = {25, 28, 29, 4, 3, 30, 31, 27};
  const uint32_t* keys = serialOrder ? kSerialKeys : kHidKeys;
  for (unsigned b = 0; b < 8; ++b) values.set(zl::bool_id(keys[b]), ((v >> b) & 1) != 0);
}

bool runSerialParser(SerialParser p, const string& reply, zl::message& values, string& capabilities) {
  switch (p) {
    case SP_NONE:
      return true;
    case SP_CAPABILITIES:
      capabilities = reply;
      return true;
    case SP_SMART:
      // The one parser that can return false.
      return reply == "SM";
    case SP_STATUS: {
      uint32_t v = 0;
      for (unsigned i = 0; i < reply.size() && hexValue(reply[i]) >= 0; ++i) v = (v << 4) | uint32_t(hexValue(reply[i]));
      // "08" sets key 4 and makes the other seven keys false. A zero or a reply without leading
      // hex digits leaves the earlier flags as they are.
      if (v > 0) setStatusBits(v, true, values);
      return true;
    }
    case SP_TRANSFER: {
      cout << "Transfer cause: " << reply << endl;
      const char* t = "Unknown";
      if (reply == "R")
        t = "Unacceptable utility voltage rate of change";
      else if (reply == "H")
        t = "High utility voltage";
      else if (reply == "L")
        t = "Low utility voltage";
      else if (reply == "T")
        t = "Line voltage notch or spike";
      else if (reply == "O")
        t = "Self test";
      setText(values, 20, t);
      return true;
    }
    case SP_RUNTIME: {
      if (reply == ">>>>:") {
        // This reply carries no number, so the old run time is removed instead of being left to
        // look current.
        values.remove(zl::u32_id(23));
        return true;
      }
      // Reads digits up to the first other character and converts minutes to seconds: "0042:"
      // gives 42 * 60 = 2520.
      uint32_t minutes = 0;
      for (unsigned i = 0; i < reply.size() && isDigit(reply[i]); ++i) minutes = minutes * 10 + uint32_t(reply[i] - '0');
      values.set(zl::u32_id(23), minutes * 60);
      return true;
    }
    case SP_SELFTEST: {
      const char* t = "Unknown";
      if (reply == "OK")
        t = "ok";
      else if (reply == "BT")
        t = "Failing due to insufficient battery capacity";
      else if (reply == "NG")
        t = "Failing due to overload";
      else if (reply == "NO")
        t = "No information available";
      setText(values, 22, t);
      return true;
    }
    case SP_ALARM: {
      // 4 is kept for replies other than the four known ones.
      uint32_t a = 4;
      if (reply == "0")
        a = 0;
      else if (reply == "T")
        a = 1;
      else if (reply == "L")
        a = 2;
      else if (reply == "N")
        a = 3;
      values.set(zl::u32_id(24), a);
      return true;
    }
    case SP_CALIBRATION:
      values.set(zl::bool_id(25), reply == "!");
      return true;
  }
  return true;
}

// Rescales v from the device's power of ten x to the entry's h. With unit 0xF0D121 and unit
// exponent 7, x becomes 0; for h = -2 a reading of 230 is multiplied by 100 to 23000. Scaling down
// divides by ten step by step and drops the remainder.
uint32_t hidNumber(const HidEntry& e, uint32_t v) {
  int x = e.unitExponent;
  if (e.unit == 0xD121u || e.unit == 0xF0D121u)
    x -= 7;
  else if (e.unit == 0x100001u)
    x += 2;
  int h = e.exponent;
  while (x < h) {
    v /= 10;
    ++x;
  }
  if (x > h) v = uint32_t(uint64_t(v) * pow10(unsigned(x - h)));
  // Kelvin to Celsius in hundredths, so it relies on an entry exponent of -2: 2982 at x = -1
  // becomes 29820, less 27315 is 2505, or 25.05 degrees.
  if (e.unit == 0x10001u) v -= 27315u;
  return v;
}

// Unpacks day (bits 0-4), month (bits 5-8) and years since 1980 (the bits above): 20687 = 40 * 512
// + 6 * 32 + 15 gives "2020-06-15".
string hidDate(uint32_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", int((v >> 9) + 1980), int((v >> 5) & 15), int(v & 31));
  return string(buf);
}

// Ends the text at the first NUL, then drops trailing characters that are not ASCII letters or
// digits. Text without a letter or digit becomes empty.
string trimDeviceString(const char* text, unsigned len) {
  unsigned n = 0;
  while (n < len && text[n]) ++n;
  while (n > 0) {
    char c = text[n - 1];
    if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
    --n;
  }
  return string(text, n);
}

void hidStoreValue(const HidEntry& e, uint32_t v, zl::message& values) {
  // The converters come before the key check, because the status and alarm rows have NO_KEY and
  // would be dropped by it.
  if (e.converter == HC_STATUS) {
    setStatusBits(v, false, values);
    return;
  }
  if (e.converter == HC_ALARM) {
    cout << "alarm " << hex << v << dec << endl;
    // Counterpart of the alarm write in UsbLink::monitorTick(), which sends 2 for off and 1 for
    // setting 3.
    values.set(zl::u32_id(24), v == 2 ? 0u : 3u);
    return;
  }
  if (e.key == NO_KEY) return;
  if (e.kind == HK_DATE) {
    values.set(zl::string_id(e.key), hidDate(v));
    return;
  }
  // String usages end here unstored; their text has to be fetched from the device, which
  // UsbLink::storeValue() does.
  if (e.kind != HK_NUMBER && e.kind != HK_NUMBER2) return;
  if (e.type == VT_NONE) {
    values.set(zl::bool_id(e.key), v != 0);
    return;
  }
  values.set(zl::u32_id(e.key), hidNumber(e, v));
}

}  // namespace ups
