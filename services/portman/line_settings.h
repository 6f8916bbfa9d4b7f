// Line settings of a port applied to the terminal devices of its channels.
//
// Speeds are exact: a wanted speed picks the first row of the speed table
// not below it, and the speed read back from the device must be the wanted
// one, else the device gets its attributes from before the change back and
// the speed is refused. So 9601 (set as 19200) and 4000000 (the last row,
// 4294967295 with B4000000) are refused.
//
// The applying fiber yields after opening the device, after setting it and
// before it returns, so other requests run in between.
#pragma once

#include <stdint.h>
#include <termios.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/portman/port.h"

namespace portman {

struct SpeedRow {
  uint32_t speed;
  speed_t constant;
};
// The 30 rows, ascending.
const SpeedRow* speedTable(unsigned* rows);
// The first row not below `speed` (the last row when none).
const SpeedRow& speedRowFor(uint32_t speed);
// The speed of a termios constant, 0 when it is not in the table.
uint32_t speedOfConstant(speed_t c);

// Changes the termios bits of the settings (values outside the ranges leave
// their bits alone); no speed.
void applyFraming(termios& t, uint32_t dataBits, uint32_t parity, uint32_t stopBits, uint32_t flow);

class LineHooks {
 public:
  virtual ~LineHooks() {}
  // A device took more than 2 seconds to open.
  virtual void slowDevice(unsigned seconds) = 0;
  // Lets the other fibers run.
  virtual void yield() = 0;
};

// Applies the port's settings and line masks to one channel's device.
// `requester` is the bus path of whoever asks (empty: the manager itself).
zl::message applyChannel(Port& port, const string& path, const vector<uint32_t>& requester,
                         LineHooks& hooks);
// Applies to every channel in order (the first error is the answer).
// With `ownedNow` (start-up set-up) a channel for which it answers true
// (it has an owner now) is left out; without it a port with any owner is
// refused.
zl::message applyAll(Port& port, const vector<uint32_t>& requester,
                     const function<bool(uint32_t)>* ownedNow, LineHooks& hooks);

}  // namespace portman
