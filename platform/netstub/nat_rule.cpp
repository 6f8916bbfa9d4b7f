// Field numbers of a NAT rule:
//   39 chain (string, "dstnat" or "srcnat"), 40 action (22 dstnat, 21
//   masquerade);
//   400 / 1 in-interface (device id), 25 negates it; 401 / 2 out-interface,
//   26 negates it; 3002 / 1102 (2002 negates it) and 3003 / 1103 interface
//   lists;
//   418 / 50-51 source range, 419 / 52-53 destination range (IPv4);
//   404 / 11 protocol, 22 negates it;
//   440 / 99 destination ports [from, to], 216 negates them;
//   1006 / 1000-1001 address to map to, 1007 / 1002-1003 port to map to.
#include "platform/netstub/nat_rule.h"

#include <arpa/inet.h>

#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"

namespace netstub {

namespace {

const zl::string_id CHAIN(39);
const zl::u32_id ACTION(40);
const zl::bool_id HAS_IN(400), HAS_OUT(401), NOT_IN(25), NOT_OUT(26);
const zl::u32_id IN_IF(1), OUT_IF(2);
const zl::bool_id HAS_IN_LIST(3002), HAS_OUT_LIST(3003);
const zl::u32_id IN_LIST(1102), OUT_LIST(1103);
const zl::bool_id NOT_IN_LIST(2002);
const zl::bool_id HAS_SRC(418), HAS_DST(419);
// These values are in network byte order; addressRange converts them before comparing.
const zl::be32_id SRC_FROM(50), SRC_TO(51), DST_FROM(52), DST_TO(53);
const zl::bool_id HAS_PROTOCOL(404), NOT_PROTOCOL(22);
const zl::u32_id PROTOCOL(11);
const zl::bool_id HAS_DST_PORT(440), NOT_DST_PORT(216);
const zl::u32_array_id DST_PORTS(99);
const zl::bool_id HAS_TO_ADDR(1006), HAS_TO_PORT(1007);
const zl::be32_id TO_ADDR_FROM(1000), TO_ADDR_TO(1001);
const zl::u32_id TO_PORT_FROM(1002), TO_PORT_TO(1003);

// Pairs a field number with the type it must have; wrongType checks a message against these before
// parseNatRule reads its values.
struct Expected {
  uint32_t number;
  unsigned type;
};

// Every field the rule is built from, with its type.
const Expected FIELDS[] = {
    {39, zl::TYPE_STRING}, {40, zl::TYPE_U32},    {400, zl::TYPE_BOOL},  {401, zl::TYPE_BOOL},
    {25, zl::TYPE_BOOL},   {26, zl::TYPE_BOOL},   {1, zl::TYPE_U32},     {2, zl::TYPE_U32},
    {3002, zl::TYPE_BOOL}, {3003, zl::TYPE_BOOL}, {418, zl::TYPE_BOOL},  {419, zl::TYPE_BOOL},
    {50, zl::TYPE_BE32},   {51, zl::TYPE_BE32},   {52, zl::TYPE_BE32},   {53, zl::TYPE_BE32},
    {404, zl::TYPE_BOOL},  {22, zl::TYPE_BOOL},   {11, zl::TYPE_U32},    {440, zl::TYPE_BOOL},
    {216, zl::TYPE_BOOL},  {99, zl::TYPE_U32 | zl::TYPE_ARRAY}, {1006, zl::TYPE_BOOL},
    {1007, zl::TYPE_BOOL}, {1000, zl::TYPE_BE32}, {1001, zl::TYPE_BE32}, {1002, zl::TYPE_U32},
    {1003, zl::TYPE_U32},  {1102, zl::TYPE_U32},  {1103, zl::TYPE_U32},  {2002, zl::TYPE_BOOL},  {0xfe000a, zl::TYPE_BOOL}};

// Gives an empty text when the fields known to FIELDS have their listed types. Numbers outside
// that table pass unchecked, and an absent field is no error here, since parseNatRule tests
// presence itself. A field 40 sent as a string gives "field 40 has the wrong type".
string wrongType(const zl::message& m) {
  for (const zl::field& f : m)
    for (const Expected& e : FIELDS)
      if (f.number() == e.number && f.type() != e.type) return zl::str("field %u has the wrong type", e.number);
  return string();
}

// An address range [from, to]; `to` absent means a single address.
string addressRange(const zl::message& m, zl::be32_id from, zl::be32_id to, const char* what, NatRange* out) {
  if (!m.has(from)) return zl::str("%s without its address", what);
  out->on = true;
  out->from = ntohl(m.get(from, 0u));
  out->to = m.has(to) ? ntohl(m.get(to, 0u)) : out->from;
  if (out->from > out->to) return zl::str("%s range runs backwards", what);
  return string();
}

string portRange(uint32_t from, uint32_t to, const char* what, NatRange* out) {
  if (from < 1 || from > 65535 || to < 1 || to > 65535) return zl::str("%s outside 1..65535", what);
  if (from > to) return zl::str("%s range runs backwards", what);
  out->on = true;
  out->from = from;
  out->to = to;
  return string();
}

}  // namespace

bool validInterfaceName(const string& name) {
  // Linux keeps an interface name in 16 bytes including the terminating zero, which leaves 15 for
  // the text.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    // The list has no quote, backslash or space, so the name can stand between JSON quotes without
    // escaping. It also lacks the asterisk, which nft would read as a wildcard.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Starts from a default rule and returns at the first error, so after a non-empty result the rule
// may be half filled and must not be used. An optional match is read only when its HAS flag is
// true; its other fields are otherwise ignored apart from their type. Interface and list ids are
// copied without a lookup, which is left to the table.
string parseNatRule(const zl::message& m, NatRule* r) {
  *r = NatRule();
  string err = wrongType(m);
  if (!err.empty()) return err;
  string chain = m.get(CHAIN, string());
  uint32_t action = m.get(ACTION, 0u);
  // Chain and action must agree: "dstnat" goes with 22 and "srcnat" with 21, so "dstnat" with 21
  // is refused. An absent chain reads as empty and an absent action as 0, which end in the same
  // error.
  if (chain == "dstnat" && action == NAT_ACTION_DSTNAT) {
    r->kind = NatRule::DSTNAT;
  } else if (chain == "srcnat" && action == NAT_ACTION_MASQUERADE) {
    r->kind = NatRule::MASQUERADE;
  } else {
    // The chain text comes from the request, so one longer than 32 bytes is shown as "..." to keep
    // the message short.
    return zl::str("unsupported chain and action (chain \"%s\", action %u)", chain.size() <= 32 ? chain.c_str() : "...",
                   action);
  }
  r->disabled = m.get(STD_DISABLED, false);
  // Provisional: the table's read replaces this once it has tried to turn the lists into member
  // names.
  r->namesList = m.get(HAS_IN_LIST, false) || m.get(HAS_OUT_LIST, false);
  if (m.get(HAS_IN_LIST, false)) {
    if (!m.has(IN_LIST)) return "in-interface list without its id";
    r->inList = true;
    r->inListId = m.get(IN_LIST, 0u);
    r->inListNegate = m.get(NOT_IN_LIST, false);
  }
  if (m.get(HAS_OUT_LIST, false)) {
    // The dstnat chain hooks into prerouting, before the route is chosen, so there is no
    // out-interface to match yet.
    if (r->kind == NatRule::DSTNAT) return "a destination-NAT rule cannot match the out-interface";
    if (!m.has(OUT_LIST)) return "out-interface list without its id";
    r->outList = true;
    r->outListId = m.get(OUT_LIST, 0u);
  }

  if (m.get(HAS_IN, false)) {
    if (!m.has(IN_IF)) return "in-interface without its id";
    r->inInterface.on = true;
    r->inInterface.negate = m.get(NOT_IN, false);
    r->inInterface.from = r->inInterface.to = m.get(IN_IF, 0u);
  }
  if (m.get(HAS_OUT, false)) {
    if (r->kind == NatRule::DSTNAT) return "a destination-NAT rule cannot match the out-interface";
    if (!m.has(OUT_IF)) return "out-interface without its id";
    r->outInterface.on = true;
    r->outInterface.negate = m.get(NOT_OUT, false);
    r->outInterface.from = r->outInterface.to = m.get(OUT_IF, 0u);
  }
  if (m.get(HAS_SRC, false) && !(err = addressRange(m, SRC_FROM, SRC_TO, "source", &r->src)).empty()) return err;
  if (m.get(HAS_DST, false) && !(err = addressRange(m, DST_FROM, DST_TO, "destination", &r->dst)).empty())
    return err;

  if (m.get(HAS_PROTOCOL, false)) {
    if (!m.has(PROTOCOL)) return "protocol without its number";
    uint32_t p = m.get(PROTOCOL, 0u);
    // The protocol field of an IPv4 header has eight bits, and 0 is refused as well.
    if (p < 1 || p > 255) return "protocol outside 1..255";
    r->protocol.on = true;
    r->protocol.negate = m.get(NOT_PROTOCOL, false);
    r->protocol.from = r->protocol.to = p;
  }
  if (m.get(HAS_DST_PORT, false)) {
    const vector<uint32_t>* ports = m.find(DST_PORTS);
    // With one number, the first and last elements are the same, so [80] becomes 80..80 while [80,
    // 90] stays a range.
    if (!ports || ports->empty() || ports->size() > 2) return "destination ports need one or two numbers";
    err = portRange((*ports)[0], ports->back(), "destination port", &r->dstPort);
    if (!err.empty()) return err;
    r->dstPort.negate = m.get(NOT_DST_PORT, false);
    // nftRuleExpr reads the port from a udp header for protocol 17 and from a tcp header
    // otherwise. An absent, negated or different protocol must therefore stop here, or the rule
    // would match on the wrong header.
    if (!r->protocol.on || r->protocol.negate || (r->protocol.from != 6 && r->protocol.from != 17))
      return "ports need the protocol tcp (6) or udp (17)";
  }

  bool hasToAddr = m.get(HAS_TO_ADDR, false), hasToPort = m.get(HAS_TO_PORT, false);
  if (r->kind == NatRule::MASQUERADE) {
    if (hasToAddr || hasToPort) return "masquerade takes no address or port to map to";
    return string();
  }
  // The address is required but the port is optional: without toPort the dnat statement carries
  // only the address.
  if (!hasToAddr) return "destination NAT needs the address to map to";
  err = addressRange(m, TO_ADDR_FROM, TO_ADDR_TO, "mapped address", &r->toAddr);
  if (!err.empty()) return err;
  if (hasToPort) {
    if (!m.has(TO_PORT_FROM)) return "mapped port without its number";
    uint32_t from = m.get(TO_PORT_FROM, 0u);
    // An absent end falls back to the start, so 8080 alone becomes 8080..8080.
    err = portRange(from, m.get(TO_PORT_TO, from), "mapped port", &r->toPort);
    if (!err.empty()) return err;
    // The same condition as for the destination port, repeated because a rule may map to a port
    // without matching one.
    if (!r->protocol.on || r->protocol.negate || (r->protocol.from != 6 && r->protocol.from != 17))
      return "ports need the protocol tcp (6) or udp (17)";
  }
  return string();
}

}  // namespace netstub
