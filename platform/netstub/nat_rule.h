// One NAT rule of the network service's rule table, read from its message
// and checked field by field, in the form the nft rule is built from.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace netstub {

// A match on an inclusive range of numbers (addresses in host byte order).
struct NatRange {
  bool on = false;
  bool negate = false;
  uint32_t from = 0, to = 0;
};

struct NatRule {
  enum Kind { DSTNAT, MASQUERADE };
  Kind kind = DSTNAT;
  bool disabled = false;
  // An interface list (fields 1102/1103) is named: the table turns it into
  // a match on the list's members (inNames/outNames); without members the
  // rule is kept but cannot be expressed in the kernel.
  bool namesList = false;
  bool inList = false, outList = false, inListNegate = false;
  uint32_t inListId = 0, outListId = 0;
  vector<string> inNames, outNames;
  // Interfaces by their id in the device table; the names are filled in by
  // the table before the nft rule is built.
  NatRange inInterface, outInterface;  // from = to = the device id
  string inName, outName;
  NatRange src, dst;
  NatRange protocol;  // from = to = the IP protocol number
  NatRange dstPort;
  NatRange toAddr, toPort;
};

// The action numbers of field 40.
constexpr uint32_t NAT_ACTION_MASQUERADE = 21;
constexpr uint32_t NAT_ACTION_DSTNAT = 22;
// Most rules the table holds: each rule costs an nft run and kernel memory.
constexpr unsigned NAT_MAX_RULES = 1024;

// Reads and checks a rule; an empty text when it is valid, else what is
// wrong with it.
string parseNatRule(const zl::message& m, NatRule* rule);

// Whether an interface name can go into an nft rule as it is.
bool validInterfaceName(const string& name);

}  // namespace netstub
