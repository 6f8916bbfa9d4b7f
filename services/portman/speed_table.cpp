/*
 * Converts between numeric line speeds and termios constants over one fixed array, scanning it
 * from the lowest row. A wanted speed is rounded up to the next row, while a constant must match
 * exactly.
 */
#include "services/portman/speed_table.h"

namespace serialline {

namespace {
// The rows must stay ascending, because speedRowFor takes the first one that is large enough:
// 100000 gives the 115200 row. The last speed is the largest uint32_t, so each input finds a row.
const SpeedRow kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4294967295u, B4000000},
};
const unsigned kRows = sizeof kSpeeds / sizeof kSpeeds[0];
static_assert(sizeof kSpeeds / sizeof kSpeeds[0] == 30, "the speed table has 30 rows");
}  // namespace

const SpeedRow* speedTable(unsigned* rows) {
  if (rows) *rows = kRows;
  return kSpeeds;
}

const SpeedRow& speedRowFor(uint32_t speed) {
  for (const SpeedRow& r : kSpeeds)
    if (r.speed >= speed) return r;
  return kSpeeds[kRows - 1];
}

uint32_t speedOfConstant(speed_t c) {
  for (const SpeedRow& r : kSpeeds)
    if (r.constant == c) return r.speed;
  // 0 is no row's speed, so callers can tell it from a match.
  return 0;
}

}  // namespace serialline
