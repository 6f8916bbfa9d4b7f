// Building [20,0] records from kernel links.
#include "platform/netstub/link_record.h"

#include <linux/if.h>
#include <linux/if_arp.h>

#include "platform/netstub/fields.h"
#include "platform/netstub/link_speed.h"
#include "platform/qmsg/keys.h"

namespace netstub {

namespace {

// Turns a kernel link description into the message that LinkTable publishes and compares.
// linkRecord builds the record from scratch out of the link, its member list and, for plain
// Ethernet, a driver query; addCounters is a separate step, so counters don't make two records
// differ. The kind string is tested before the type because bridges, VLANs and bonds normally
// report ARPHRD_ETHER as well. A link that fits no case has kind 0.
unsigned kindOf(const LinkInfo& l) {
  if (l.kind == "bridge") return KIND_BRIDGE;
  if (l.kind == "vlan") return KIND_VLAN;
  if (l.kind == "bond") return KIND_BOND;
  switch (l.type) {
    case ARPHRD_ETHER:
      return KIND_ETHER;
    case ARPHRD_PPP:
      return KIND_PPP;
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IPGRE:
    case ARPHRD_SIT:
      return KIND_TUNNEL;
  }
  return 0;
}

}  // namespace

zl::message linkRecord(const LinkInfo& l, const vector<uint32_t>& members) {
  zl::message m;
  unsigned kind = kindOf(l);
  bool up = (l.flags & IFF_UP) != 0;
  bool running = up && (l.flags & IFF_LOWER_UP) != 0;
  unsigned flags = 0;
  if (up) flags |= FLAG_ENABLED;
  if (running) flags |= FLAG_LINK_UP | FLAG_RUNNING;
  // Tested on the type, not the kind, so a bridge with an Ethernet type has these flags too.
  if (l.type == ARPHRD_ETHER) flags |= FLAG_ETHERNET | FLAG_DISCOVERY;
  m.set(STD_DISABLED, !up);
  m.set(IF_KIND, kind);
  m.set(IF_CATEGORY, 2u);
  m.set(IF_FLAGS, flags);
  m.set(IF_INDEX, l.index);
  m.set(IF_KNAME, l.name);
  m.set(IF_NAME, l.name);
  m.set(IF_RUNNING, running);
  // A link without a master has index 0 here and is published as 0xffffffff.
  m.set(IF_MASTER, l.master ? l.master : 0xffffffffu);
  // Every interface is in list 0, the list of all interfaces.
  vector<uint32_t> lists{1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u};
  m.set(IF_LISTS, lists);
  m.set(IF_MTU, l.mtu);
  if (!l.mac.empty()) m.set(IF_MAC, l.mac);
  if (kind == KIND_BRIDGE || kind == KIND_BOND) m.set(IF_MEMBERS, members);
  if (kind == KIND_VLAN && l.link) m.set(IF_VLAN_PARENT, l.link);
  if (kind == KIND_ETHER) {
    // Asks the driver each time a record is built; code 0 leaves the field out.
    unsigned rate = linkRateCode(l.name);
    if (rate) m.set(IF_RATE, rate);
  }
  return m;
}

void addCounters(zl::message& m, const LinkStats& s) {
  m.set(IF_RX_BYTES, s.rxBytes);
  m.set(IF_TX_BYTES, s.txBytes);
  m.set(IF_RX_PACKETS, s.rxPackets);
  m.set(IF_TX_PACKETS, s.txPackets);
  m.set(IF_RX_DROPS, uint32_t(s.rxDropped));
  m.set(IF_TX_DROPS, uint32_t(s.txDropped));
  m.set(IF_RX_ERRORS, uint32_t(s.rxErrors));
  m.set(IF_TX_ERRORS, uint32_t(s.txErrors));
}

}  // namespace netstub
