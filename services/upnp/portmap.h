// Port mappings of one WANIPConnection service: the table of the mappings
// this program made, each realised as a dynamic destination-NAT rule in the
// network service's firewall table [20, 5], and the four actions
// AddPortMapping, DeletePortMapping, GetGenericPortMappingEntry and
// GetSpecificPortMappingEntry.
//
// Rules that keep the table honest:
// - a control point maps ports only to itself: NewInternalClient must be its
//   own address (606), and a text that is not a dotted address is refused
//   (402); an existing entry can be deleted only by its client (606), and an
//   add over another client's entry conflicts (718);
// - at most MAX_PORT_MAPPINGS entries (728);
// - a mapping leaves the table only once its rule is gone: a refused rule
//   removal keeps the mapping and DeletePortMapping answers 501.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace upnp {

constexpr unsigned MAX_PORT_MAPPINGS = 128;
constexpr uint32_t NAT_SERVICE = 20, NAT_HANDLER = 5;
// Bus time-out of every rule request, milliseconds.
constexpr unsigned NAT_TIMEOUT_MS = 6000;

enum : uint8_t { PROTO_TCP = 0, PROTO_UDP = 1 };

struct PortMapKey {
  uint32_t remoteHost = 0;  // host byte order; 0 = any remote host
  uint16_t externalPort = 0;
  uint8_t protocol = PROTO_TCP;

  bool operator<(const PortMapKey& o) const {
    if (remoteHost != o.remoteHost) return remoteHost < o.remoteHost;
    if (externalPort != o.externalPort) return externalPort < o.externalPort;
    return protocol < o.protocol;
  }
  bool operator==(const PortMapKey& o) const {
    return remoteHost == o.remoteHost && externalPort == o.externalPort && protocol == o.protocol;
  }
};

struct PortMapping {
  PortMapKey key;
  uint16_t internalPort = 0;
  IPAddr internalClient{0};  // network byte order
  bool enabled = false;
  string description;
  uint32_t leaseDuration = 0;
  uint32_t ruleId = 0;
};

// The firewall side: a request that waits for its reply, and a one-way send.
class NatRules {
 public:
  virtual ~NatRules() {}
  virtual zl::message exchange(zl::message msg, unsigned cmd) = 0;
  virtual void send(zl::message msg, unsigned cmd) = 0;
};

// Text conversions of the actions' arguments.
// A dotted IPv4 address (network order); false for empty or other text.
bool parseDottedAddress(const string& text, IPAddr& out);
// NewProtocol: TCP only when exactly "TCP".
uint8_t parseProtocol(const string& text);
// NewEnabled: "yes", "1" or "true".
bool parseEnabled(const string& text);
// A number text read base 10 (already checked by the argument validation).
uint32_t parseNumber(const string& text);

// The rule messages sent to [20, 5].
zl::message dnatAddMessage(const PortMapping& m, IPAddr requester, uint32_t interfaceId, IPAddr externalAddress,
                           uint32_t oldRuleId);
zl::message dnatSetMessage(const PortMapping& m);
zl::message dnatAddressMessage(uint32_t ruleId, IPAddr externalAddress);
zl::message dnatRemoveMessage(uint32_t ruleId);

class PortMapper {
 public:
  PortMapper(NatRules& rules, uint32_t interfaceId, IPAddr externalAddress, bool dummyShown);

  // The action handlers; `in` holds the input arguments in the action's
  // order (already validated), the queries append their outputs to `out`.
  // Each returns 0 or a UPnP error code.
  unsigned addPortMapping(IPAddr client, const vector<string>& in);
  unsigned deletePortMapping(IPAddr client, const vector<string>& in);
  unsigned getGenericPortMappingEntry(const vector<string>& in, vector<string>& out) const;
  unsigned getSpecificPortMappingEntry(const vector<string>& in, vector<string>& out) const;

  // Entries reported to control points (the placeholder counts).
  unsigned reportedCount() const { return unsigned(table_.size()) + (dummyShown_ ? 1 : 0); }
  unsigned size() const { return unsigned(table_.size()); }
  const map<PortMapKey, PortMapping>& table() const { return table_; }
  IPAddr externalAddress() const { return externalAddress_; }

  // A new external address: every rule's destination is rewritten (one-way).
  void setExternalAddress(IPAddr addr);
  // Removes every rule and empties the table; returns the rule ids whose
  // removal the firewall did not confirm.
  vector<uint32_t> removeAllRules();

  // Called with reportedCount() after every change of the table.
  function<void(unsigned)> onCountChange;
  // The log stream's lines ("add mapping: ...").
  function<void(const string&)> onLog;

 private:
  bool portInUse(const PortMapping& m) const;
  unsigned addNew(PortMapping& m, IPAddr client, const string& protoText, uint32_t oldRuleId);
  void log(const string& line) const;

  NatRules& rules_;
  uint32_t interfaceId_;
  IPAddr externalAddress_;
  bool dummyShown_;
  map<PortMapKey, PortMapping> table_;
};

// True when the reply confirms the rule is gone (success, or the firewall
// does not know the id any more).
bool removalConfirmed(const zl::message& reply);

}  // namespace upnp
