// SnmpClient: the agent's SNMP manager side behind the console's get, set
// and walk. It sends v1, v2c and v3 requests over UDP/IPv4, retransmits,
// discovers a v3 agent's engine first, takes a reply only from the address
// and port asked, and turns the varbinds into bus messages.
//
// Request parameters (a bus message): 101 target IPv4 address, 102 port
// (161), 100 version (0 v1, 1 v2c, 3 v3), 5 community or v3 user name
// ("quimbo"), 105 transmissions (3), 106 time-out per transmission in ms
// (3000), 103 PDU (0 get, 1 get-next, 3 set), 104 variables: {1 OID (u32
// array) or 8 OID text; for a set also 2 the type and the value as in a
// result}; v3: 15 security level, 20 authentication protocol, 11 its
// password, 21 privacy protocol, 12 its password.
//
// Result: 104 the varbinds, each {1 OID, 2 type, the value in 3 (u32:
// INTEGER as two's complement, Counter32, Gauge32, TimeTicks), 5 (string:
// OCTET STRING, Opaque), 6 (OID), 4 (IpAddress), 7 (u64: Counter64), 8 the
// OID text, 9 the value as text}; or an error reply.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/snmp/ber.h"
#include "services/snmp/communities.h"

class SnmpLooper;

class SnmpClient {
 public:
  typedef function<void(const zl::message&)> Done;

  explicit SnmpClient(SnmpLooper* loop);
  ~SnmpClient();

  // Starts one request; `done` gets the result or an error, exactly once.
  void request(const zl::message& params, Done done);
  // True while a request waits for its answer.
  bool busy() const { return !pending_.empty(); }

 private:
  struct Engine;
  struct Request {
    zl::message params;
    uint32_t id = 0;
    vector<unsigned char> bytes;
    unsigned triesLeft = 0;
    unsigned timeoutMs = 3000;
    unsigned timer = 0;
    string lastError;
    Engine* engine = nullptr;
    bool discovery = false;
    Done done;
    IPAddr target{0};
    uint16_t port = 161;
    unsigned version = 0;
  };
  struct Engine {
    string key;
    Community user;
    V3Params params;
    int32_t timeOffset = 0;
    bool ready = false;
    unsigned users = 0;
    uint32_t lastUse = 0;
    vector<uint32_t> waiting;  // request ids waiting for discovery
    uint32_t discoveryId = 0;
  };

  bool open();
  uint32_t newId();
  bool encode(Request& r);
  void transmit(Request& r);
  void onTimeout(uint32_t id);
  void complete(uint32_t id, const zl::message& result);
  void fail(uint32_t id, unsigned code, const string& text);
  void onReadable();
  void handleReply(const unsigned char* data, unsigned len, IPAddr from, uint16_t port);
  void processReport(Engine* e, const V3Params& p);
  void releaseEngine(Engine* e);
  void maintain();
  string describe(const Request& r) const;

  SnmpLooper* loop_;
  int fd_ = -1;
  unsigned maintTimer_ = 0;
  map<uint32_t, Request*> pending_;
  map<string, Engine*> engines_;
};
