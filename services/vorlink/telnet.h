// The Telnet side of the forwarder: a parser that keeps its state across
// reads, the option answers (only COM-PORT-OPTION, option 44, is agreed to,
// in both directions; every other option is refused), and the encoding of
// data and sub-negotiations towards the client.
//
// The forwarder starts no negotiation: it only answers. Per side and
// option the state {enabled, answer pending} keeps answers from looping:
// a request that matches the state in force gets no answer.
//
// A sub-negotiation longer than MAX_SUBNEG bytes is dropped up to its
// IAC SE; IAC IAC is one 255 byte, in data and inside sub-negotiations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/vector.h"

namespace vorlink {

enum : uint8_t {
  IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240,
  COM_PORT_OPTION = 44,
};

class TelnetEvents {
 public:
  virtual ~TelnetEvents() {}
  // The client enabled or disabled COM-PORT-OPTION on its side (WILL/WONT).
  virtual void comPortEnabled(bool on) = 0;
  // A complete sub-negotiation of option 44 (the bytes after the option).
  virtual void comPortCommand(const uint8_t* p, size_t n) = 0;
};

class TelnetParser {
 public:
  enum : size_t { MAX_SUBNEG = 256 };

  // Parses client bytes: data for the device goes to `toDevice`, answers
  // for the client to `toClient`; events for option 44 to `ev`.
  void feed(const uint8_t* p, size_t n, vector<uint8_t>& toDevice, vector<uint8_t>& toClient,
            TelnetEvents& ev);

  bool remoteEnabled() const { return remote44_; }
  bool localEnabled() const { return local44_; }

 private:
  enum State { DATA, GOT_IAC, GOT_VERB, SB_OPTION, SB_DATA, SB_IAC, SB_DROP, SB_DROP_IAC };
  void verb(uint8_t v, uint8_t opt, vector<uint8_t>& toClient, TelnetEvents& ev);

  State state_ = DATA;
  uint8_t verb_ = 0;
  uint8_t sbOption_ = 0;
  vector<uint8_t> sb_;
  bool remote44_ = false;  // the client's side of option 44
  bool local44_ = false;   // ours
};

// Appends bytes for the client with every 255 doubled.
void appendEscaped(vector<uint8_t>& out, const uint8_t* p, size_t n);
// Appends IAC SB 44 <cmd> <value, 255 doubled> IAC SE.
void appendComPort(vector<uint8_t>& out, uint8_t cmd, const uint8_t* value, size_t n);

}  // namespace vorlink
