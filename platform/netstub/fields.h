// The field numbers of the network service's records, as the services that
// read them use them.
#pragma once

#include "platform/qmsg/message.h"

namespace netstub {

// [20,0] interfaces.
const zl::u32_id IF_KIND(0x10001);      // 1 Ethernet, 12 bridge, 30 VLAN, 40 bond, 35 wireless, ...
const zl::u32_id IF_CATEGORY(0x10002);  // selected by the request templates (with IF_CAT_MASK)
const zl::u32_id IF_FLAGS(0x10003);
const zl::u32_id IF_INDEX(0x10004);     // kernel interface index
const zl::string_id IF_KNAME(0x10005);  // kernel name
const zl::string_id IF_NAME(0x10006);   // name as the user sees it
const zl::bool_id IF_RUNNING(0x1000e);
const zl::u32_id IF_CAT_MASK(0x10011);
const zl::u32_id IF_MASTER(0x1001e);          // id of the master, 0xffffffff = none
const zl::u32_array_id IF_LISTS(0x1003c);     // interface-list bits, eight words
const zl::u32_id IF_MTU(0x10069);
const zl::raw_id IF_MAC(1001);
const zl::u32_array_id IF_MEMBERS(2001);      // bridge ports, bond members
const zl::u32_id IF_VLAN_PARENT(2002);
// Rate code of an Ethernet interface (link_speed.h), absent when unknown.
const zl::u32_id IF_RATE(1102);
const zl::u32_id IF_POWER_REQUEST(1161);      // requested power, tenths of a watt
// Counters: 64-bit bytes and packets, 32-bit drops and errors.
const zl::u64_id IF_RX_BYTES(0x100fc), IF_TX_BYTES(0x100fd), IF_RX_PACKETS(0x100fe), IF_TX_PACKETS(0x100ff);
const zl::u32_id IF_RX_DROPS(0x100f8), IF_TX_DROPS(0x100f9), IF_RX_ERRORS(0x100fa), IF_TX_ERRORS(0x100fb);

// Flag bits of IF_FLAGS.
const unsigned FLAG_ENABLED = 0x1;
const unsigned FLAG_ETHERNET = 0x40;
const unsigned FLAG_REMOVED = 0x80;
const unsigned FLAG_LINK_UP = 0x100;
const unsigned FLAG_RUNNING = 0x400;
const unsigned FLAG_DISCOVERY = 0x80000;

// Kinds of IF_KIND.
const unsigned KIND_ETHER = 1, KIND_PPP = 10, KIND_BRIDGE = 12, KIND_TUNNEL = 17, KIND_VLAN = 30,
               KIND_BOND = 40;

// Notice codes of [20,0].
const unsigned CODE_RENAME = 0x10003, CODE_STATE = 0x10004;

// [20,1] IPv4 and [20,37] IPv6 addresses.
// The owning interface is in both of the keys the readers take it from.
const zl::be32_id A4_ADDR(1);
const zl::be32_id A4_NETMASK(3);
const zl::u32_id A4_IFACE(5), A4_IFACE_ALT(10);
const zl::addr6_id A6_ADDR(1);
const zl::u32_id A6_PREFIX(2);
const zl::u32_id A6_IFACE(7), A6_IFACE_ALT(3);

// [20,17] settings: the connection-tracking state notice.
const unsigned CODE_CONNTRACK = 0x1000f;

}  // namespace netstub
