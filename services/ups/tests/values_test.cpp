// The value tables and conversions that turn a UPS's answers into the
// published keys: the number rule of serial replies, the reply parsers, the
// HID unit and exponent scaling and the product-dependent battery
// collection.
#include <gtest/gtest.h>

#include <string.h>

#include "services/ups/values.h"

namespace {

using namespace ups;

struct NumberCase {
  const char* reply;
  int exponent;
  uint32_t want;
};

TEST(UpsValues, SerialNumberRule) {
  const NumberCase cases[] = {
      {"230.4", -2, 23040},         // volts to hundredths
      {"12", -2, 1200},             //
      {"", -2, 0},                  // empty
      {"abc", 0, 0},                // letters
      {"23a", -2, 0},               // any other character ends it with 0
      {"-5", 0, uint32_t(-5)},      // two's complement
      {"-", 0, 0},                  // a lone sign
      {"0045", 0, 45},              // leading zeros
      {"050.00", 0, 50},            // fraction digits below 10^0 dropped
      {"13.65", -2, 1365},          //
      {"1.239", -2, 123},           // truncated, not rounded
      {"0x1F", 0, 31},              // hexadecimal
      {"0x10", -1, 160},            // hexadecimal times 10^1
      {"0x64", 1, 10},              // hexadecimal divided by 10^1
      {"-0x2", 0, uint32_t(-2)},    //
      {"123456789012", 0, uint32_t(123456789012ull)},  // kept as u32
  };
  for (const NumberCase& c : cases)
    EXPECT_EQ(serialNumber(c.reply, unsigned(strlen(c.reply)), c.exponent), c.want) << c.reply << " e=" << c.exponent;
}

struct ParserCase {
  unsigned index;
  const char* reply;
  uint32_t key;
  const char* text;  // expected text, or null for a number
  uint32_t number;
};

TEST(UpsValues, SerialParsers) {
  const ParserCase cases[] = {
      {7, "R", 20, "Unacceptable utility voltage rate of change", 0},
      {7, "H", 20, "High utility voltage", 0},
      {7, "L", 20, "Low utility voltage", 0},
      {7, "T", 20, "Line voltage notch or spike", 0},
      {7, "O", 20, "Self test", 0},
      {7, "S", 20, "Unknown", 0},
      {21, "OK", 22, "ok", 0},
      {21, "BT", 22, "Failing due to insufficient battery capacity", 0},
      {21, "NG", 22, "Failing due to overload", 0},
      {21, "NO", 22, "No information available", 0},
      {21, "??", 22, "Unknown", 0},
      {23, "0", 24, nullptr, 0},
      {23, "T", 24, nullptr, 1},
      {23, "L", 24, nullptr, 2},
      {23, "N", 24, nullptr, 3},
      {23, "X", 24, nullptr, 4},
      {19, "0045:", 23, nullptr, 2700},
      {19, "12", 23, nullptr, 720},
  };
  for (const ParserCase& c : cases) {
    zl::message v;
    string caps;
    ASSERT_TRUE(runSerialParser(serialEntry(c.index).parser, c.reply, v, caps)) << c.reply;
    if (c.text)
      EXPECT_EQ(std::string(v.get(zl::string_id(c.key), string()).c_str()), c.text) << c.reply;
    else
      EXPECT_EQ(v.get(zl::u32_id(c.key), 99u), c.number) << c.index << " " << c.reply;
  }
}

TEST(UpsValues, SerialParserEdges) {
  zl::message v;
  string caps;
  // ">>>>:" removes a known run time.
  v.set(zl::u32_id(23), 600u);
  runSerialParser(SP_RUNTIME, ">>>>:", v, caps);
  EXPECT_FALSE(v.has(zl::u32_id(23)));
  // Smart mode only on "SM".
  EXPECT_TRUE(runSerialParser(SP_SMART, "SM", v, caps));
  EXPECT_FALSE(runSerialParser(SP_SMART, "NA", v, caps));
  // Status 08: on line, every other bit false; 00 changes nothing.
  zl::message s;
  runSerialParser(SP_STATUS, "08", s, caps);
  EXPECT_TRUE(s.get(zl::bool_id(4), false));
  for (uint32_t k : {25u, 29u, 28u, 3u, 30u, 31u, 27u}) EXPECT_FALSE(s.get(zl::bool_id(k), true)) << k;
  zl::message before = s;
  runSerialParser(SP_STATUS, "00", s, caps);
  EXPECT_TRUE(s == before);
  // Bits 1 and 2 in the serial order: 29, then 28.
  zl::message b;
  runSerialParser(SP_STATUS, "02", b, caps);
  EXPECT_TRUE(b.get(zl::bool_id(29), false));
  EXPECT_FALSE(b.get(zl::bool_id(28), true));
  // Calibration.
  runSerialParser(SP_CALIBRATION, "!", v, caps);
  EXPECT_TRUE(v.get(zl::bool_id(25), false));
  runSerialParser(SP_CALIBRATION, "NO", v, caps);
  EXPECT_FALSE(v.get(zl::bool_id(25), true));
  // Capabilities are kept as given.
  runSerialParser(SP_CAPABILITIES, "YaQfL", v, caps);
  EXPECT_STREQ(caps.c_str(), "YaQfL");
}

TEST(UpsValues, SerialTable) {
  EXPECT_EQ(serialEntry(0).command, 255);
  EXPECT_EQ(serialEntry(26).command, 255);
  EXPECT_EQ(serialEntry(27).command, 255);
  EXPECT_EQ(serialEntry(5).command, 0x01);
  EXPECT_EQ(serialEntry(16).command, '\\');
  EXPECT_EQ(serialEntry(8).key, 14u);
  EXPECT_EQ(serialEntry(8).exponent, -2);
}

struct HidCase {
  uint32_t unit;
  int unitExponent;
  int wanted;
  uint32_t raw;
  uint32_t want;
};

TEST(UpsValues, HidScaling) {
  const HidCase cases[] = {
      {0xF0D121u, 7, -2, 230, 23000},   // volts in the gram-centimetre system
      {0xD121u, 7, 0, 800, 800},        // power
      {0x10001u, -2, -2, 29815, 2500},  // hundredths of a kelvin to Celsius
      {0x100001u, -2, 0, 50, 50},       // ampere: x + 2
      {0, -1, 0, 1234, 123},            // tenths down to units (truncated)
      {0, 0, -2, 12, 1200},             // units up to hundredths
      {0, 0, 0, 77, 77},
  };
  for (const HidCase& c : cases) {
    HidEntry e;
    e.kind = HK_NUMBER;
    e.type = VT_NUMBER;
    e.unit = c.unit;
    e.unitExponent = c.unitExponent;
    e.exponent = c.wanted;
    EXPECT_EQ(hidNumber(e, c.raw), c.want) << std::hex << c.unit << " " << std::dec << c.raw;
  }
}

TEST(UpsValues, HidStoring) {
  vector<HidEntry> t = hidTable("Some UPS");
  zl::message v;
  // On/off: AC present.
  hidStoreValue(t[26], 5, v);
  EXPECT_TRUE(v.get(zl::bool_id(4), false));
  hidStoreValue(t[26], 0, v);
  EXPECT_FALSE(v.get(zl::bool_id(4), true));
  // The packed date.
  hidStoreValue(t[14], (uint32_t(2019 - 1980) << 9) | (7 << 5) | 23, v);
  EXPECT_STREQ(v.get(zl::string_id(11), string()).c_str(), "2019-07-23");
  // Alarm: 2 is "at once" (0), anything else "never" (3).
  hidStoreValue(t[23], 2, v);
  EXPECT_EQ(v.get(zl::u32_id(24), 9u), 0u);
  hidStoreValue(t[23], 1, v);
  EXPECT_EQ(v.get(zl::u32_id(24), 9u), 3u);
  // Status in the HID bit order: bit 1 is key 28.
  zl::message s;
  hidStoreValue(t[3], 0x02, s);
  EXPECT_TRUE(s.get(zl::bool_id(28), false));
  EXPECT_FALSE(s.get(zl::bool_id(29), true));
  // Device strings lose trailing characters that are not letters or digits.
  EXPECT_STREQ(trimDeviceString("SN123 \r\n", 8).c_str(), "SN123");
  EXPECT_STREQ(trimDeviceString("..", 2).c_str(), "");
}

TEST(UpsValues, BatteryCollectionByProduct) {
  struct {
    const char* product;
    uint32_t collection;
  } cases[] = {
      {"Back-UPS BX750MI FW:295200G", 0x840024u},
      {"Back-UPS BX750MI", 0x840024u},
      {"Smart-UPS 1500 FW:UPS 09.3", 0x840024u},
      {"Smart-UPS_2200 FW:UPS 1", 0x840024u},
      {"Smart-UPS 1000 FW:COM 04", 0x840024u},
      {"APC Back-UPS BX750MI", 0x840012u},  // contains it further on
      {"Smart-UPS 1000 FW:UPS", 0x840012u},
      {"", 0x840012u},
  };
  for (auto& c : cases) {
    vector<HidEntry> t = hidTable(c.product);
    for (unsigned i : {11u, 12u, 13u}) EXPECT_EQ(t[i].collection, c.collection) << c.product << " " << i;
    EXPECT_EQ(t[8].collection, 0x84001Au);
    EXPECT_EQ(t[19].collection, 0x840024u);
    EXPECT_EQ(t[21].collection, 0x840012u);
  }
}

}  // namespace
