// Settling the device mode at start: the stored settings message, the
// pending change and the switch defaults of the current mode.
#pragma once

#include "platform/qmsg/devmode.h"
#include "platform/qmsg/message.h"

namespace sg {

// Fields of the device-mode message and of its current mode.
constexpr zl::message_id MODE_CURRENT(1);
constexpr zl::message_id MODE_PENDING(2);
constexpr zl::bool_id MODE_APPLY_NOW(3);
constexpr zl::u32_id MODE_ID(10);
constexpr zl::bool_id MODE_FLAGGED(11);

struct ModeState {
  zl::message msg;      // the stored message (fields 2 and 3 removed once settled)
  zl::message current;  // the current mode after the pending change
  bool saveDue = false;
};

// Step 1: the stored message and whether it must be saved again.
ModeState loadMode(const zl::message& stored, bool storedOk);
// Merges the pending change when apply-now is set or there was no soft
// reboot; then drops fields 2 and 3 from the message.
void applyPending(ModeState& s, bool softReboot);
// Switch n of the current mode under the defaults of its mode id.
bool switchValue(const zl::message& current, unsigned n);
// The flagged state and switches 12 to 28 into the value.
void resolveInto(const zl::message& current, zl::OMXMode& value);
// Saves the message with its current mode.
void saveMode(ModeState& s);

}  // namespace sg
