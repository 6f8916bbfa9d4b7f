// The speeds that scale an interface's graphs.
#include <gtest/gtest.h>

#include "services/lcd/link_speed.h"

// The expected speeds are in bit/s. In some rows the chain masks scale a per-chain rate: mode 5,
// width 104 with masks 0x3 and 0x1 counts two chains, so 2 x 433300000 = 866600000. Other rows
// expect a flat rate whatever the masks, as mode 3 does with 3 and 3.
TEST(LinkSpeed, WirelessEstimate) {
  struct Case {
    uint32_t mode, width, rx, tx, speed;
  } cases[] = {
      {0, 7, 0xf, 0xf, 11000000},
      {1, 0, 0, 0, 54000000},
      {3, 104, 3, 3, 54000000},
      {10, 0, 1, 1, 300000000},
      // The chain count: the larger mask, bits 0-3 only, at least 1.
      {4, 0, 0, 0, 72200000},
      {4, 0, 0x7, 0x1, 3 * 72200000u},
      {4, 0, 0x10, 0, 72200000},
      {9, 1, 0x3, 0, 2 * 150000000u},
      {5, 2, 0xf, 0xf, 27000000},
      {5, 3, 0xf, 0xf, 13500000},
      {5, 4, 0xf, 0xf, 300000000},
      {5, 100, 0xf, 0xf, 300000000},
      {5, 101, 0x1, 0x3, 2 * 150000000u},
      {5, 102, 0xf, 0, 4 * 150000000u},
      {5, 103, 0x1, 0, 433300000},
      {5, 104, 0x3, 0x1, 866600000},
      {5, 106, 0xf, 0xf, 4 * 433300000u},
      {5, 107, 0xf, 0xf, 300000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lcd::wirelessMaxSpeed(c.mode, c.width, c.rx, c.tx), c.speed)
        << "mode " << c.mode << " width " << c.width << " chains " << c.rx << "/" << c.tx;
}

TEST(LinkSpeed, EthernetRatesAndClasses) {
  // Indexed by rate code; codes 0 and 7 stand for no known speed and give 0.
  const uint64_t rates[] = {0, 10000000ull, 100000000ull, 1000000000ull, 2500000000ull, 5000000000ull,
                            10000000000ull, 0};
  for (uint32_t code = 0; code < 8; ++code) EXPECT_EQ(lcd::ethernetLinkSpeed(code), rates[code]) << code;
  // Classes count from 0 where rate codes count from 1: the value 1 is 100 Mbit/s here but 10
  // Mbit/s above.
  const uint64_t classes[] = {10000000ull, 100000000ull, 1000000000ull, 10000000000ull, 0};
  for (uint32_t cls = 0; cls < 5; ++cls) EXPECT_EQ(lcd::ethernetClassSpeed(cls), classes[cls]) << cls;
  // An out-of-range class must also give 0.
  EXPECT_EQ(lcd::ethernetClassSpeed(0xffffffffu), 0u);
}
