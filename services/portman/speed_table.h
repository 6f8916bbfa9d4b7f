// The serial speed table shared by the port manager and the forwarder:
// 30 rows, each speed with the Linux termios constant of the same value
// (B50 ... B3500000), and a last row 4294967295 with B4000000, so a wanted
// speed of 4000000 maps to a row whose speed differs from it.
#pragma once

#include <stdint.h>
#include <termios.h>

namespace serialline {

struct SpeedRow {
  uint32_t speed;
  speed_t constant;
};

// The rows, ascending.
const SpeedRow* speedTable(unsigned* rows);
// The first row whose speed is not below `speed` (the last row when none).
const SpeedRow& speedRowFor(uint32_t speed);
// The speed of a termios constant, 0 when it is not in the table.
uint32_t speedOfConstant(speed_t c);

}  // namespace serialline
