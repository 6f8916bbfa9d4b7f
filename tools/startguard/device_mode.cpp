/*
 * Settles the device mode in stages that share one ModeState: the stored message yields the
 * current mode, a pending change is merged into it, and the result is resolved into the flag and
 * the switches. The message's own copy of the current mode is out of date after a merge until
 * saveMode puts the new one in, so saveDue has to be carried along until then.
 */
#include "tools/startguard/device_mode.h"

namespace sg {

ModeState loadMode(const zl::message& stored, bool storedOk) {
  ModeState s;
  s.msg = stored;
  s.current = stored.get(MODE_CURRENT);
  if (s.current.has(MODE_ID)) {
    s.saveDue = !storedOk;
  } else {
    s.current.set(MODE_ID, 0u);
    s.saveDue = true;
  }
  return s;
}

void applyPending(ModeState& s, bool softReboot) {
  if ((s.msg.get(MODE_APPLY_NOW, false) || !softReboot) && s.msg.has(MODE_PENDING)) {
    zl::message p = s.msg.get(MODE_PENDING);
    // A change that names a mode replaces the mode; a set flag stays unless
    // the change clears it.
    zl::message b = p.has(MODE_ID) ? zl::message() : s.current;
    // Needed when the change names a mode, since b then starts empty: a set flag and a change of
    // {id 1} give {id 1, flag set}.
    if (s.current.get(MODE_FLAGGED, false)) b.set(MODE_FLAGGED, true);
    b.merge(p);
    // Absent reads as false, so a cleared flag is dropped rather than kept as false.
    if (b.has(MODE_FLAGGED) && !b.get(MODE_FLAGGED, false)) b.remove(MODE_FLAGGED);
    s.current = b;
    s.saveDue = true;
  }
  s.msg.remove(MODE_PENDING);
  s.msg.remove(MODE_APPLY_NOW);
}

namespace {

// Switches whose default is false, by mode id; other mode ids have no table.
bool tableDefault(unsigned mode, unsigned n, bool& value) {
  static const unsigned char kMode1[] = {13, 14, 15, 18, 19, 20, 22, 23, 24, 26, 27, 28};
  if (mode == 0) {
    if (n == 28) {
      value = false;
      return true;
    }
    return false;
  }
  if (mode == 1) {
    for (unsigned char k : kMode1)
      if (k == n) {
        value = false;
        return true;
      }
  }
  return false;
}

}  // namespace

bool switchValue(const zl::message& current, unsigned n) {
  zl::bool_id id(n);
  if (const bool* v = current.find(id)) return *v;
  if (n == 12) return true;
  bool value = true;
  if (tableDefault(current.get(MODE_ID, 0u), n, value)) return value;
  // Mode ids without a table end here, as do switches a table leaves out: switch 16 in mode 1 is
  // true, switch 28 in mode 5 is false.
  return n != 28;
}

void resolveInto(const zl::message& current, zl::OMXMode& value) {
  value.flagged = current.get(MODE_FLAGGED, false) ? 1 : 0;
  for (unsigned n = zl::OMXMode::SWITCH_FIRST; n <= unsigned(zl::OMXMode::SWITCH_LAST); ++n)
    value.setSwitch(n, switchValue(current, n));
}

void saveMode(ModeState& s) {
  s.msg.set(MODE_CURRENT, s.current);
  zl::OMXMode::saveMsg(s.msg);
}

}  // namespace sg
