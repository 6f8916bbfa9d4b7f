// Port: one serial port of the manager's table, with its channels (one per
// device node), its line settings and its state.
//
// Fields (bus numbers): 1 name, 2 owner names, 3 speed, 4 data bits (0 = 7,
// 1 = 8), 5 parity (0 none, 1 odd, 2 even), 6 stop bits (1, 2), 7 flow
// (0 XON/XOFF, 1 RTS/CTS, 2 none), 9 modem lines, 10/11 RTS/DTR (write
// only), 12-20 line counters, 21 serial-console reservation, 22 kind (USB
// modalias), 23 channel count, 27 registered, 28 device key, 32 channel
// entries, 33/34 hot-plug identity texts, 35 driver, STD_INVALID inactive.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/object.h"
#include "platform/qmsg/message.h"

namespace portman {

// Field ids of the port object and its channel entries.
const zl::string_id F_NAME(1);
const zl::string_id F_OWNERS(2);
const zl::u32_id F_SPEED(3);
const zl::u32_id F_DATABITS(4);
const zl::u32_id F_PARITY(5);
const zl::u32_id F_STOPBITS(6);
const zl::u32_id F_FLOW(7);
const zl::string_id F_DEVPATH(8);
const zl::u32_id F_LINES(9);
const zl::bool_id F_RTS(10);
const zl::bool_id F_DTR(11);
const unsigned F_COUNTER_FIRST = 12;  // 12..20
const zl::bool_id F_CONSOLE(21);
const zl::string_id F_KIND(22);
const zl::u32_id F_CHANNELS(23);
const zl::bool_id F_INUSE(26);
const zl::bool_id F_REGISTERED(27);
const zl::string_id F_DEVKEY(28);
const zl::u32_array_id F_WANTED(29);
const zl::u32_id F_DEVNUM(30);
const zl::u32_id F_CHANNEL(31);
const zl::message_array_id F_ENTRIES(32);
const zl::string_id F_HP6(33);
const zl::string_id F_HP7(34);
const zl::string_id F_DRIVER(35);

// Save flag: also write the defaults of a fresh port on the same channels.
const unsigned SAVE_WITH_DEFAULTS = 0x20000000u;
// Save flag: read the modem lines and counters of channel 0's device.
const unsigned SAVE_STATUS = 2;

// Modem-line bits (TIOCMGET).
enum : unsigned { LINE_DTR = 0x002, LINE_RTS = 0x004 };

// Two bus paths are the same (every word).
inline bool samePath(const vector<uint32_t>& a, const vector<uint32_t>& b) {
  if (a.size() != b.size()) return false;
  for (unsigned i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

struct Channel {
  string path;            // device node to open
  uint32_t devnum = 0;    // device number of a hot-plugged channel
  uint32_t number = 0;    // channel number
  string owner;           // owner name, empty = free
  vector<uint32_t> from;  // owner's bus path, empty = free
  bool autoRelease = false;  // the owner asked for release on disconnect

  bool owned() const { return !owner.empty() || !from.empty(); }
  void clearOwner() {
    owner.clear();
    from.clear();
    autoRelease = false;
  }
  // Channel entry; `owners` adds SYS_FROM and the name.
  zl::message entry(bool owners) const;
  void loadEntry(const zl::message& e, bool owners);
};

class Port : public Object {
 public:
  Port();

  string name() const override;
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  // The new-port defaults from the device path of channel 0, the kind and
  // the driver.
  void applyDefaults();

  Channel* channel(uint32_t number);
  const Channel* channel(uint32_t number) const;
  // Channel 0's device path ("" when the port has none).
  string path0() const;
  bool hasOwners() const;
  // Any channel owned by a path other than `from`.
  bool ownedByOther(const vector<uint32_t>& from) const;
  // The owner names, each once, joined by ", ".
  string ownerNames() const;
  // A channel still owned by an owner that asked for release on disconnect.
  bool autoReleaseHeld() const;
  bool isUsbModemDriver() const;

  string portName;
  uint32_t speed = 115200, dataBits = 1, parity = 0, stopBits = 1, flow = 2;
  bool console = false;
  string kind, devKey, hp6, hp7, driver;
  bool registered = false;
  bool inactive = true;
  vector<Channel> channels;  // channel order

  // Run-time marks (not stored).
  bool inUse = false;        // set by an acquire with field 26
  bool hotplugged = false;   // created or taken over by hot-plug in this run
  unsigned raiseMask = 0, dropMask = 0;
  unsigned registerTimer = 0;  // pending PPP-client registration
};

}  // namespace portman
