// The trap sender: v1 Trap-PDUs, v2c SNMPv2-Traps, or SNMPv3 SNMPv2-Traps
// under the user-based security model, to every trap target on UDP port 162.
//
// What a trap says comes from the trap generators, tried in order on the
// triggering bus message: the warm-start trap 5 s after start (generator
// 0xABC0001), and traps that other programs ask for with command 1
// (requests from the system service, 24, only with generator 0xABC0002),
// and link up and link down traps from the network configuration service's
// interface notices (generator 0, "interfaces": a subscription to [20,0]).
// The settings name the targets, the version, the community or v3 user (a
// row of the communities table) and the source address.
//
// Handler 2 lists the generators that the settings may name.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/tree.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "services/snmp/oid.h"

class SnmpLooper;

struct TrapDescriptor {
  struct Var {
    Oid oid;
    unsigned type = 0;  // 2, 65, 66, 67, 71 numbers; 4 text; 5 NULL; 6 OID text; 64 IPv4 text
    string value;
  };
  Oid oid;  // v2 trap OID, v1 enterprise
  uint32_t generic = 6;
  uint32_t specific = 0;
  vector<Var> vars;
};

typedef function<bool(const zl::message&, TrapDescriptor&)> TrapGenerator;

class TrapSender {
 public:
  static const uint32_t kStartTrap = 0xABC0001;
  static const uint32_t kSystemTraps = 0xABC0002;

  explicit TrapSender(SnmpLooper* agent);
  // Arms the warm-start trap.
  void start();
  // Tries the generators on `trigger`; sends what the first one makes.
  void send(const zl::message& trigger);
  // Ends every subscription and starts the ones the settings' generator ids
  // name (at start, and when the settings change the ids).
  void resubscribe();

  // The subscription generators: ids 0 to kSubscriptions - 1.
  static const uint32_t kSubscriptions = 1;
  static const char* subscriptionName(uint32_t id);
  static zl::message interfaceFilter();

 private:
  int openSocket();
  bool sendTo(int fd, const TrapDescriptor& d, const zl::message& target, const class Community* c, uint32_t msgId);

  bool subscribeInterfaces();
  bool unsubscribeInterfaces();
  bool linkTrap(const zl::message& m, TrapDescriptor& d);

  SnmpLooper* agent_;
  vector<TrapGenerator> generators_;
  // Interface id -> its last link status bits; on while subscribed.
  map<uint32_t, uint32_t> linkState_;
  bool linkActive_ = false;
};

// Handler 2: the trap generators, {STD_ID, STD_NAME} each.
class TrapGeneratorList : public zl::Handler {
 public:
  zl::message cmdGetAll(const zl::message& req) override;
};
