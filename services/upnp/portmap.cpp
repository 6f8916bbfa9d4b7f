// The port-mapping actions of WANIPConnection over the mapping table.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "services/upnp/portmap.h"

namespace upnp {

namespace {

// Input argument positions of AddPortMapping (DeletePortMapping and
// GetSpecificPortMappingEntry take the first three).
enum { IN_REMOTE_HOST, IN_EXT_PORT, IN_PROTOCOL, IN_INT_PORT, IN_INT_CLIENT, IN_ENABLED, IN_DESCRIPTION, IN_LEASE };

// Description of the placeholder entry that both query actions return when dummyShown_ is set.
// That entry has no row in table_ and no NAT rule.
const char DUMMY_DESCRIPTION[] = "Dummy inactive rule for windows to work";

// A remote-host text: a dotted address, anything else is any host.
uint32_t remoteHostOf(const string& text) {
  IPAddr a{0};
  return parseDottedAddress(text, a) ? ntohl(a.addr) : 0;
}

// Reads the first three arguments without a bounds check, so callers must first make sure that
// in.size() exceeds IN_PROTOCOL.
PortMapKey keyOf(const vector<string>& in) {
  PortMapKey k;
  k.remoteHost = remoteHostOf(in[IN_REMOTE_HOST]);
  k.externalPort = uint16_t(parseNumber(in[IN_EXT_PORT]));
  k.protocol = parseProtocol(in[IN_PROTOCOL]);
  return k;
}

string keyLine(const PortMapping& m) {
  return zl::str("%s %u->%u, %s", IPAddr{htonl(m.key.remoteHost)}.str().c_str(), unsigned(m.key.externalPort),
               unsigned(m.internalPort), m.internalClient.str().c_str());
}

string mappingLine(const char* what, const string& protoText, const string& extPort, const PortMapping& m) {
  return zl::str("%s mapping: proto:%s, ports:%s->%u, internal ip:%s", what, protoText.c_str(), extPort.c_str(),
               unsigned(m.internalPort), m.internalClient.str().c_str());
}

// Shared tail of both query actions. The push order is the order of the output arguments, so it
// must stay port, client, enabled, description, lease.
void appendEntryValues(const PortMapping& m, vector<string>& out) {
  out.push_back(zl::str("%u", unsigned(m.internalPort)));
  out.push_back(m.internalClient.str());
  out.push_back(m.enabled ? "1" : "0");
  out.push_back(m.description);
  out.push_back(zl::str("%u", m.leaseDuration));
}

}  // namespace

PortMapper::PortMapper(NatRules& rules, uint32_t interfaceId, IPAddr externalAddress, bool dummyShown)
    : rules_(rules), interfaceId_(interfaceId), externalAddress_(externalAddress), dummyShown_(dummyShown) {}

// The log callback is optional; without one the line is dropped.
void PortMapper::log(const string& line) const {
  if (onLog) onLog(line);
}

// Probes by binding a temporary socket to the external address and port. The socket type follows
// the protocol, so a TCP listener does not block a UDP mapping of the same port number.
bool PortMapper::portInUse(const PortMapping& m) const {
  int fd = socket(AF_INET, m.key.protocol == PROTO_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return false;  // no socket: the test is skipped
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = externalAddress_.addr;
  sa.sin_port = htons(m.key.externalPort);
  // Only a port in use counts; an address that is not (yet) local leaves
  // the test without answer, like a missing socket.
  bool busy = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  // The result is already in busy, so close() cannot disturb the errno test. Closing also releases
  // the port the probe may have bound.
  close(fd);
  return busy;
}

// Checks run from the arguments to the port probe to the table, and the first failure decides the
// error code. Nothing is stored or sent to the firewall before all of them pass.
unsigned PortMapper::addPortMapping(IPAddr client, const vector<string>& in) {
  if (in.size() <= IN_LEASE) return 402;
  PortMapping m;
  m.key.remoteHost = remoteHostOf(in[IN_REMOTE_HOST]);
  // Must come before parseNumber, which would turn the empty text into port 0.
  if (in[IN_EXT_PORT].empty()) {
    cout << "addPortMapping: EXT_PORT_NO_WILDCARD" << endl;
    return 716;
  }
  m.key.externalPort = uint16_t(parseNumber(in[IN_EXT_PORT]));
  m.key.protocol = parseProtocol(in[IN_PROTOCOL]);
  m.internalPort = uint16_t(parseNumber(in[IN_INT_PORT]));
  if (!parseDottedAddress(in[IN_INT_CLIENT], m.internalClient)) {
    cout << "addPortMapping: internal client is no address: " << in[IN_INT_CLIENT] << endl;
    return 402;
  }
  // client is the requester's address, so from here on m.internalClient and client are equal.
  if (m.internalClient != client) {
    cout << "addPortMapping: internal client " << m.internalClient.str() << " is not the requester "
         << client.str() << endl;
    return 606;
  }
  m.enabled = parseEnabled(in[IN_ENABLED]);
  m.description = in[IN_DESCRIPTION];
  m.leaseDuration = parseNumber(in[IN_LEASE]);
  // Only permanent mappings are accepted, so the leaseDuration stored in the table is always 0.
  if (m.leaseDuration) {
    cout << "addPortMapping: ONLY_PERM_LEASES" << endl;
    return 725;
  }
  // Runs before the table lookup, so it also applies to a repeated add of a mapping that already
  // exists.
  if (portInUse(m)) {
    cout << "addPortMapping: CONFLICT_WITH_OTHER, port busy" << endl;
    return 729;
  }

  // Remote host, external port and protocol form the key: TCP 8080 and UDP 8080 are separate
  // entries.
  auto it = table_.find(m.key);
  if (it == table_.end()) {
    // The limit concerns new keys only. With 128 entries a 129th key is refused, while an existing
    // entry can still be updated.
    if (table_.size() >= MAX_PORT_MAPPINGS) {
      cout << "addPortMapping: table full" << endl;
      return 728;
    }
    return addNew(m, client, in[IN_PROTOCOL], 0);
  }

  PortMapping& e = it->second;
  cout << "set map " << keyLine(m) << endl;
  // The new client is the requester, so a difference means the entry belongs to another host.
  if (e.internalClient != m.internalClient) {
    cout << "addPortMapping: CONFLICT_IN_ENTRY " << m.internalClient.str() << " != " << e.internalClient.str()
         << endl;
    return 718;
  }
  // The update message addresses the rule by id, and the freshly parsed m has none yet.
  m.ruleId = e.ruleId;
  zl::message reply = rules_.exchange(dnatSetMessage(m), CMD_SETOBJ);
  if (!zl::isError(reply)) {
    // The entry changes only after the firewall accepted the update, so a refusal leaves the old
    // values in the table.
    e.internalPort = m.internalPort;
    e.internalClient = m.internalClient;
    e.enabled = m.enabled;
    e.description = m.description;
    e.leaseDuration = m.leaseDuration;
    log(mappingLine("set", in[IN_PROTOCOL], in[IN_EXT_PORT], e));
    return 0;
  }
  cout << "set nat failed: " << zl::getError(reply) << endl;
  // Any error other than a missing rule leaves rule and entry as they were.
  if (zl::getErrno(reply) != ERR_NOTFOUND) return 501;
  // The rule is gone: make it again under its old id.
  return addNew(m, client, in[IN_PROTOCOL], e.ruleId);
}

// Creates the rule first and records the mapping only on success. An oldRuleId of 0 asks for a new
// rule; another value asks for that id again.
unsigned PortMapper::addNew(PortMapping& m, IPAddr client, const string& protoText, uint32_t oldRuleId) {
  cout << "add map " << keyLine(m) << endl;
  zl::message reply = rules_.exchange(dnatAddMessage(m, client, interfaceId_, externalAddress_, oldRuleId), CMD_ADDOBJ);
  if (zl::isError(reply)) {
    cout << "add nat failed: " << zl::getError(reply) << endl;
    return 501;
  }
  // The reply's id is what later updates and removals use to address the rule.
  m.ruleId = reply.get(STD_ID, 0u);
  // Inserts a new key or overwrites the entry whose rule had vanished. In the second case the
  // count reported below is unchanged.
  table_[m.key] = m;
  if (onCountChange) onCountChange(reportedCount());
  log(mappingLine("add", protoText, zl::str("%u", unsigned(m.key.externalPort)), m));
  return 0;
}

unsigned PortMapper::deletePortMapping(IPAddr client, const vector<string>& in) {
  if (in.size() <= IN_PROTOCOL) return 402;
  auto it = table_.find(keyOf(in));
  if (it == table_.end()) {
    cout << "deletePortMapping: NO_SUCH_ENTRY" << endl;
    return 714;
  }
  PortMapping& e = it->second;
  // Any host can look an entry up, but only the client it forwards to may delete it.
  if (e.internalClient != client) {
    cout << "deletePortMapping: " << client.str() << " does not own the mapping of " << e.internalClient.str()
         << endl;
    return 606;
  }
  cout << "del map " << in[IN_EXT_PORT] << endl;
  zl::message reply = rules_.exchange(dnatRemoveMessage(e.ruleId), CMD_REMOVEOBJ);
  if (!removalConfirmed(reply)) {
    // The rule may still forward: keep the mapping so it stays listed and
    // can be deleted again.
    cout << "remove nat failed: " << zl::getError(reply) << endl;
    return 501;
  }
  // e refers into the table, so the line must be logged before the erase.
  log(mappingLine("remove", in[IN_PROTOCOL], in[IN_EXT_PORT], e));
  table_.erase(it);
  // Called after the erase so that the reported count is already the lower one.
  if (onCountChange) onCountChange(reportedCount());
  return 0;
}

// Lets a control point list the table by counting the index up until 713. Entries come in key
// order: remote host, then port, then protocol.
unsigned PortMapper::getGenericPortMappingEntry(const vector<string>& in, vector<string>& out) const {
  if (in.empty()) return 402;
  uint32_t index = parseNumber(in[0]);
  if (dummyShown_) {
    if (index == 0) {
      out.push_back("");
      out.push_back("0");
      out.push_back("TCP");
      out.push_back("0");
      out.push_back("0.0.0.0");
      out.push_back("0");
      out.push_back(DUMMY_DESCRIPTION);
      out.push_back("0");
      return 0;
    }
    // The placeholder occupies index 0 and shifts the real entries by one. With two mappings,
    // indexes 1 and 2 reach them, and 3 becomes 2 and answers 713.
    --index;
  }
  if (index >= table_.size()) return 713;
  auto it = table_.begin();
  // Map iterators only move one step at a time; the table limit keeps this walk short.
  for (uint32_t i = 0; i < index; ++i) ++it;
  const PortMapping& m = it->second;
  out.push_back(m.key.remoteHost ? IPAddr{htonl(m.key.remoteHost)}.str() : string());
  out.push_back(zl::str("%u", unsigned(m.key.externalPort)));
  out.push_back(m.key.protocol == PROTO_TCP ? "TCP" : "UDP");
  appendEntryValues(m, out);
  return 0;
}

unsigned PortMapper::getSpecificPortMappingEntry(const vector<string>& in, vector<string>& out) const {
  if (in.size() <= IN_PROTOCOL) return 402;
  // The placeholder is matched on the argument texts as given, so it answers only to an empty
  // host, "0" and "TCP".
  if (dummyShown_ && in[IN_REMOTE_HOST].empty() && in[IN_EXT_PORT] == "0" && in[IN_PROTOCOL] == "TCP") {
    out.push_back("0");
    out.push_back("0.0.0.0");
    out.push_back("0");
    out.push_back(DUMMY_DESCRIPTION);
    out.push_back("0");
    return 0;
  }
  auto it = table_.find(keyOf(in));
  if (it == table_.end()) return 714;
  appendEntryValues(it->second, out);
  return 0;
}

// Stored first, so later adds and port probes use the new address. The rule updates are sent
// without waiting for replies.
void PortMapper::setExternalAddress(IPAddr addr) {
  externalAddress_ = addr;
  for (auto& e : table_) rules_.send(dnatAddressMessage(e.second.ruleId, addr), CMD_SETOBJ);
}

vector<uint32_t> PortMapper::removeAllRules() {
  vector<uint32_t> failed;
  for (auto& e : table_) {
    zl::message reply = rules_.exchange(dnatRemoveMessage(e.second.ruleId), CMD_REMOVEOBJ);
    if (!removalConfirmed(reply)) {
      cout << "on cleanup remove nat failed: " << zl::getError(reply) << endl;
      failed.push_back(e.second.ruleId);
    }
  }
  // The table is emptied even when removals failed. The returned ids are then the only record of
  // those rules, so the caller must keep them.
  table_.clear();
  return failed;
}

}  // namespace upnp
