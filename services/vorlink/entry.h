// Entry: one forwarding of a serial port channel to a TCP port (a table
// object of [168,1]) with its run-time state.
//
// Fields: STD_COMMENT, 13 log file, 1 port id, 14 channel, 2 listen
// address, 3/4 lowest/highest allowed client address, 5 TCP port, 6
// protocol (0 raw, else Telnet with RFC 2217), STD_DISABLED; status (not
// stored): STD_INVALID, 9 device held by another entry, 8 client
// connected, 10/11 its address and port, 12 log open.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/object.h"
#include "platform/qmsg/message.h"
#include "services/vorlink/comport.h"
#include "services/vorlink/telnet.h"

namespace vorlink {

const zl::string_id E_LOGFILE(13);
const zl::u32_id E_PORT(1);
const zl::u32_id E_CHANNEL(14);
const zl::be32_id E_LISTEN(2);
const zl::be32_id E_LOW(3);
const zl::be32_id E_HIGH(4);
const zl::u32_id E_TCPPORT(5);
const zl::u32_id E_PROTOCOL(6);
const zl::bool_id E_HELD(9);
const zl::bool_id E_CONNECTED(8);
const zl::be32_id E_CLIENT(10);
const zl::u32_id E_CLIENTPORT(11);
const zl::bool_id E_LOGOPEN(12);

// Open parts of an entry.
enum : unsigned { P_CLIENT = 1, P_LOG = 2, P_DEVICE = 4, P_LISTENER = 8, P_CHANNEL = 16, P_ACCEPT = 32 };

struct Channel;

class Entry : public Object {
 public:
  Entry() {}
  ~Entry() override;

  string name() const override { return string("serial port forwarding"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  // Settings.
  string comment, logFile;
  uint32_t port = 0xffffffffu, channel = 0;
  uint32_t listenAddr = 0, lowAddr = 0, highAddr = 0xffffffffu;  // network order
  uint32_t tcpPort = 0, protocol = 1;
  bool disabled = false;

  // Change marks of the last set (what to close before opening again).
  bool chgLog = false, chgChannel = false, chgListener = false;

  // Run-time state (not copied into the table's backup copies).
  struct Run {
    unsigned open = 0;
    bool retry = false;
    bool held = false;       // the channel's device is open by another entry
    bool removing = false;
    // The client ended its side; what it sent still goes to the device
    // before the connection is closed.
    bool clientDone = false;
    Channel* chan = nullptr;
    int listenFd = -1, clientFd = -1, devFd = -1, logFd = -1;
    uint32_t clientAddr = 0, clientPort = 0;  // network order / host order
    vector<uint8_t> toDevice, toClient;
    size_t toDeviceOff = 0, toClientOff = 0;
    TelnetParser telnet;
    ComPort* com = nullptr;
    unsigned modemTimer = 0;
    string lastError;
  };
  Run* run = nullptr;  // owned; made by the table when the entry is added

  bool telnetMode() const { return protocol != 0; }
};

}  // namespace vorlink
