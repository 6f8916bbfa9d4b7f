// COM-PORT-OPTION (RFC 2217) sub-commands from the client, applied to the
// open serial device with termios, and their answers (sub-command + 100,
// the value in effect). Every handled sub-command is answered, also when a
// terminal call failed; one whose value has the wrong length, and
// sub-commands 13 and above, get no answer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"

namespace vorlink {

enum : uint8_t {
  CPO_SIGNATURE = 0, CPO_SET_BAUDRATE = 1, CPO_SET_DATASIZE = 2, CPO_SET_PARITY = 3, CPO_SET_STOPSIZE = 4,
  CPO_SET_CONTROL = 5, CPO_NOTIFY_LINESTATE = 6, CPO_NOTIFY_MODEMSTATE = 7, CPO_FLOW_SUSPEND = 8,
  CPO_FLOW_RESUME = 9, CPO_SET_LINESTATE_MASK = 10, CPO_SET_MODEMSTATE_MASK = 11, CPO_PURGE_DATA = 12,
  CPO_SERVER_BASE = 100,
};

class ComPort {
 public:
  enum { MAX_SIGNATURE = 255 };

  // `fd` is the open device (not owned), `path` its node (for the tty
  // stand-in's modem lines), `name` the channel's name (the signature).
  ComPort(int fd, const string& path, const string& name) : fd_(fd), path_(path), name_(name) {}

  // Handles one sub-negotiation (the bytes after option 44); the answer,
  // if any, is appended to `toClient`. Line changes are described to
  // `logChange` ("speed 9600", "DTR on", "purge 3", ...).
  void handle(const uint8_t* p, size_t n, vector<uint8_t>& toClient, const function<void(const string&)>& logChange,
              const function<void(const string&)>& logError);

  uint8_t modemMask() const { return modemMask_; }
  // True once after the mask went from zero to a value with high bits
  // (the modem-state timer starts), false after the reverse (it stops).
  bool timerWanted() const { return modemMask_ != 0; }

  // The modem-state byte (CD 0x80, RI 0x40, DSR 0x20, CTS 0x10) of the
  // device; a failed read counts as carrier only.
  uint8_t modemState() const;
  // Appends NOTIFY-MODEMSTATE when a masked line changed since the last
  // notice; remembers the state.
  void checkModemState(vector<uint8_t>& toClient);

 private:
  uint32_t speedInEffect() const;

  int fd_;
  string path_, name_;
  uint8_t modemMask_ = 0xff;
  uint8_t lineMask_ = 0;
  uint8_t lastModem_ = 0;
};

}  // namespace vorlink
