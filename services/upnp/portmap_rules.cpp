// Argument texts of the port-mapping actions and the destination-NAT rule
// messages of the network service's firewall table.
#include <arpa/inet.h>
#include <stdlib.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/format.h"
#include "services/upnp/portmap.h"

namespace upnp {

namespace {

// Fields of a destination-NAT rule of [20, 5].
const zl::string_id RULE_CHAIN(39);
// Matchers and targets come as a HAS flag plus value fields. dnatAddMessage sets the flag together
// with its values and omits both for a source that is not restricted.
const zl::bool_id RULE_HAS_CHAIN(400);
const zl::u32_id RULE_OUT_INTERFACE(1);
const zl::bool_id RULE_HAS_SRC(418);
const zl::be32_id RULE_SRC_FROM(50), RULE_SRC_TO(51);
const zl::bool_id RULE_HAS_DST(419);
const zl::be32_id RULE_DST_FROM(52), RULE_DST_TO(53);
const zl::bool_id RULE_HAS_DST_PORT(440);
const zl::u32_array_id RULE_DST_PORTS(99);
const zl::bool_id RULE_HAS_PROTOCOL(404);
const zl::u32_id RULE_PROTOCOL(11);
const zl::u32_id RULE_ACTION(40);
const zl::bool_id RULE_HAS_TO_ADDR(1006);
const zl::be32_id RULE_TO_ADDR_FROM(1000), RULE_TO_ADDR_TO(1001);
const zl::bool_id RULE_HAS_TO_PORT(1007);
const zl::u32_id RULE_TO_PORT_FROM(1002), RULE_TO_PORT_TO(1003);
constexpr uint32_t ACTION_DSTNAT = 22;

}  // namespace

// out is written only on success, so on failure the caller keeps its previous value.
bool parseDottedAddress(const string& text, IPAddr& out) {
  if (text.empty()) return false;
  IPAddr a{0};
  if (!a.fromStr(text.data(), text.size())) return false;
  out = a;
  return true;
}

// Any text other than "TCP" counts as UDP; this relies on the argument having been validated
// before.
uint8_t parseProtocol(const string& text) { return text == "TCP" ? PROTO_TCP : PROTO_UDP; }

bool parseEnabled(const string& text) { return text == "yes" || text == "1" || text == "true"; }

// Reads up to the first character that is no digit: "8080" gives 8080 and an empty text gives 0.
uint32_t parseNumber(const string& text) { return uint32_t(strtoul(text.c_str(), nullptr, 10)); }

// Builds the complete rule: packets to the external address and port are redirected to the
// internal client and port. Single addresses and ports are written as ranges with equal ends.
zl::message dnatAddMessage(const PortMapping& m, IPAddr requester, uint32_t interfaceId, IPAddr externalAddress,
                           uint32_t oldRuleId) {
  zl::message r;
  // The id is present only when a vanished rule is made again.
  if (oldRuleId) r.set(STD_ID, oldRuleId);
  r.set(STD_DYNAMIC, true);
  // The rule field has the opposite sense of the mapping's enabled flag.
  r.set(STD_DISABLED, !m.enabled);
  r.set(STD_COMMENT, zl::str("upnp %s: %s", requester.str().c_str(), m.description.c_str()));
  r.set(RULE_CHAIN, "dstnat");
  r.set(RULE_HAS_CHAIN, true);
  r.set(RULE_OUT_INTERFACE, interfaceId);
  // Without a remote host no source fields are set, so the rule is not limited to one sender.
  if (m.key.remoteHost) {
    IPAddr remote{htonl(m.key.remoteHost)};
    r.set(RULE_HAS_SRC, true);
    r.set(RULE_SRC_FROM, remote);
    r.set(RULE_SRC_TO, remote);
  }
  r.set(RULE_HAS_DST, true);
  r.set(RULE_DST_FROM, externalAddress);
  r.set(RULE_DST_TO, externalAddress);
  r.set(RULE_HAS_DST_PORT, true);
  // The port is appended twice, so port 8080 gives the array 8080, 8080, in line with the equal
  // from and to addresses.
  r.append(RULE_DST_PORTS, uint32_t(m.key.externalPort));
  r.append(RULE_DST_PORTS, uint32_t(m.key.externalPort));
  r.set(RULE_HAS_PROTOCOL, true);
  // The rule takes IP protocol numbers, 6 for TCP and 17 for UDP, not the 0 and 1 of the mapping
  // key.
  r.set(RULE_PROTOCOL, m.key.protocol == PROTO_TCP ? 6u : 17u);
  r.set(RULE_ACTION, ACTION_DSTNAT);
  r.set(RULE_HAS_TO_ADDR, true);
  r.set(RULE_TO_ADDR_FROM, m.internalClient);
  r.set(RULE_TO_ADDR_TO, m.internalClient);
  r.set(RULE_HAS_TO_PORT, true);
  r.set(RULE_TO_PORT_FROM, uint32_t(m.internalPort));
  r.set(RULE_TO_PORT_TO, uint32_t(m.internalPort));
  return r;
}

// Carries only the id, the disabled flag and the forwarding target. The match fields follow from
// the key and the external address, which an update of an entry does not change. m.ruleId must be
// set beforehand.
zl::message dnatSetMessage(const PortMapping& m) {
  zl::message r;
  r.set(STD_ID, m.ruleId);
  r.set(STD_DISABLED, !m.enabled);
  r.set(RULE_TO_ADDR_FROM, m.internalClient);
  r.set(RULE_TO_ADDR_TO, m.internalClient);
  r.set(RULE_TO_PORT_FROM, uint32_t(m.internalPort));
  r.set(RULE_TO_PORT_TO, uint32_t(m.internalPort));
  return r;
}

// Moves the match to a new external address and leaves the forwarding target out of the message.
zl::message dnatAddressMessage(uint32_t ruleId, IPAddr externalAddress) {
  zl::message r;
  r.set(STD_ID, ruleId);
  r.set(RULE_HAS_DST, true);
  r.set(RULE_DST_FROM, externalAddress);
  r.set(RULE_DST_TO, externalAddress);
  return r;
}

zl::message dnatRemoveMessage(uint32_t ruleId) {
  zl::message r;
  r.set(STD_ID, ruleId);
  return r;
}

// An unknown id counts as removed, because the goal is already reached. Otherwise a rule deleted
// elsewhere would keep its mapping undeletable and its cleanup retrying forever.
bool removalConfirmed(const zl::message& reply) {
  return !zl::isError(reply) || zl::getErrno(reply) == ERR_NOTFOUND;
}

}  // namespace upnp
