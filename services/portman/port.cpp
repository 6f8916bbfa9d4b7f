/*
 * Holds the state of one port and turns it into messages and back. save and load serve two forms:
 * the stored record, which carries identity and registration but no owners, and the bus form,
 * which shows owners and can add defaults and live line status. Channels carry the ownership, and
 * the port-wide questions about owners are answered by scanning them. Channel 0 has a special
 * part: its path decides the defaults and is the device opened for the status.
 */
#include "services/portman/port.h"

#include <string.h>

#include "platform/qmsg/keys.h"
#include "services/portman/line_io.h"
#include "services/portman/port_table.h"

namespace portman {

zl::message Channel::entry(bool owners) const {
  zl::message e;
  if (owners && !from.empty()) e.set(SYS_FROM, from);
  if (owners && !owner.empty()) e.set(F_OWNERS, owner);
  e.set(F_CHANNEL, number);
  e.set(F_DEVPATH, path);
  e.set(F_DEVNUM, devnum);
  return e;
}

void Channel::loadEntry(const zl::message& e, bool owners) {
  number = e.get(F_CHANNEL, 0u);
  path = e.get(F_DEVPATH, string());
  devnum = e.get(F_DEVNUM, 0u);
  if (owners) {
    // Without a SYS_FROM field the old path stays, whereas a missing owner name or release mark
    // resets to empty or false.
    if (const vector<uint32_t>* f = e.find(SYS_FROM)) from = *f;
    owner = e.get(F_OWNERS, string());
    autoRelease = e.get(F_INUSE, false);
  }
}

Port::Port() {}

string Port::name() const { return "port <" + portName + ">"; }

static bool startsWith(const string& s, const char* p) { return strncmp(s.c_str(), p, strlen(p)) == 0; }

bool Port::isUsbModemDriver() const {
  static const char* const kModems[] = {"option1", "sierra", "qcserial", "usbserial", "hso"};
  for (const char* d : kModems)
    if (driver == d) return true;
  return false;
}

// Later rules override earlier ones. With no kind and no modem driver, /dev/ttyUSB0 gets 9600,
// while a path that matches no prefix keeps 115200.
void Port::applyDefaults() {
  speed = 115200;
  dataBits = 1;
  parity = 0;
  stopBits = 1;
  flow = 2;
  string p = path0();
  if (devicePathIs(p, "/dev/hvc")) {
    speed = 0;
    flow = 2;
  } else if (devicePathIs(p, "/dev/ttyS")) {
    speed = 9600;
  } else if (devicePathIs(p, "/dev/ttyUSB") || !kind.empty()) {
    speed = startsWith(kind, "usb:v067Bp2303") ? 115200 : 9600;
  }
  // Comes last so that the driver wins over path and kind. Speed 0 makes applyChannel leave the
  // device's speed alone, and doSet refuses any other value when such a port is changed.
  if (isUsbModemDriver()) speed = 0;
}

Channel* Port::channel(uint32_t number) {
  for (Channel& c : channels)
    if (c.number == number) return &c;
  return nullptr;
}

const Channel* Port::channel(uint32_t number) const {
  for (const Channel& c : channels)
    if (c.number == number) return &c;
  return nullptr;
}

string Port::path0() const {
  const Channel* c = channel(0);
  return c ? c->path : string();
}

bool Port::hasOwners() const {
  for (const Channel& c : channels)
    if (c.owned()) return true;
  return false;
}

bool Port::ownedByOther(const vector<uint32_t>& from) const {
  for (const Channel& c : channels)
    if (c.owned() && !samePath(c.from, from)) return true;
  return false;
}

bool Port::autoReleaseHeld() const {
  for (const Channel& c : channels)
    if (c.owned() && c.autoRelease) return true;
  return false;
}

// Names are compared in channel order: owners a, b, a on channels 0 to 2 give "a, b".
string Port::ownerNames() const {
  vector<string> names;
  for (const Channel& c : channels) {
    if (c.owner.empty()) continue;
    bool seen = false;
    for (const string& n : names)
      if (n == c.owner) seen = true;
    if (!seen) names.push_back(c.owner);
  }
  string out;
  for (unsigned i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

void Port::save(zl::message& msg, unsigned flags) const {
  const bool stored = (flags & SAVE_STORE) != 0;
  msg.set(STD_INVALID, inactive);
  msg.set(F_HP7, hp7);
  msg.set(F_NAME, portName);
  msg.set(F_CONSOLE, console);
  msg.set(F_CHANNELS, uint32_t(channels.size()));
  msg.set(F_KIND, kind);
  msg.set(F_DRIVER, driver);
  msg.set(F_HP6, hp6);
  msg.set(F_DEVKEY, devKey);
  if (!stored) msg.set(F_OWNERS, ownerNames());
  vector<zl::message>& entries = msg.ref(F_ENTRIES);
  for (const Channel& c : channels) entries.push_back(c.entry(!stored));
  msg.set(F_SPEED, speed);
  msg.set(F_DATABITS, dataBits);
  msg.set(F_PARITY, parity);
  msg.set(F_STOPBITS, stopBits);
  msg.set(F_FLOW, flow);
  if (stored) {
    msg.set(F_REGISTERED, registered);
    msg.set(STD_FORMAT, 1u);
  }
  if ((flags & SAVE_WITH_DEFAULTS) && !channels.empty()) {
    // The defaults come from a second port with the same channels but no owners. Its save runs
    // without SAVE_WITH_DEFAULTS, which ends the recursion, and without SAVE_STATUS, so the device
    // is not opened for it.
    Port fresh;
    fresh.kind = kind;
    fresh.driver = driver;
    fresh.channels = channels;
    for (Channel& c : fresh.channels) c.clearOwner();
    fresh.applyDefaults();
    fresh.portName = portName;
    zl::message d;
    fresh.save(d, flags & ~SAVE_WITH_DEFAULTS & ~SAVE_STATUS);
    msg.set(STD_DEFAULTS, d);
  }
  if ((flags & SAVE_STATUS) && !stored) {
    LineStatus st;
    string why;
    string p = path0();
    // This opens the device, so such a save can take as long as the open does. When the open
    // fails, the line and counter fields are simply absent.
    if (readLineStatus(p, st, why)) {
      msg.set(F_LINES, st.lines);
      // Index 0 (cts) becomes field 12 and index 8 (buf_overrun) field 20.
      for (unsigned i = 0; i < 9; ++i) msg.set(zl::u32_id(F_COUNTER_FIRST + i), st.counters[i]);
    }
  }
}

void Port::load(const zl::message& msg, unsigned flags) {
  // A user's set comes with flags 0 and takes the name and settings too.
  if (flags == 0 || (flags & (4u | LOAD_STORE))) {
    if (const string* s = msg.find(F_NAME)) portName = *s;
    speed = msg.get(F_SPEED, speed);
    dataBits = msg.get(F_DATABITS, dataBits);
    stopBits = msg.get(F_STOPBITS, stopBits);
    parity = msg.get(F_PARITY, parity);
    flow = msg.get(F_FLOW, flow);
  }
  if (flags & LOAD_STORE) {
    console = msg.get(F_CONSOLE, console);
    kind = msg.get(F_KIND, kind);
    driver = msg.get(F_DRIVER, driver);
    hp6 = msg.get(F_HP6, hp6);
    devKey = msg.get(F_DEVKEY, devKey);
    if (const vector<zl::message>* es = msg.find(F_ENTRIES)) {
      channels.clear();
      for (const zl::message& e : *es) {
        Channel c;
        c.loadEntry(e, true);
        channels.push_back(c);
      }
    }
    registered = msg.get(F_REGISTERED, registered);
    // A record without the mark loads as inactive, so a port has to be shown active by something
    // else.
    inactive = msg.get(STD_INVALID, true);
    hp7 = msg.get(F_HP7, hp7);
  }
  // The masks are built afresh by each load and never carry over from an earlier request. DTR true
  // with RTS false gives raiseMask 0x002 and dropMask 0x004; an absent field leaves its line
  // alone.
  raiseMask = dropMask = 0;
  const bool* dtr = msg.find(F_DTR);
  const bool* rts = msg.find(F_RTS);
  if (dtr) (*dtr ? raiseMask : dropMask) |= LINE_DTR;
  if (rts) (*rts ? raiseMask : dropMask) |= LINE_RTS;
}

}  // namespace portman
