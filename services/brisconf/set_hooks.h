// The set hooks of the set-up modes: fixed changes a mode makes to every
// cleaned set request before it is stored and merged over the record.
#pragma once

#include <stdint.h>

#include "platform/qmsg/message.h"

namespace brisconf {

// The bridged modes: bridging on with every LAN port a member, DHCP server
// and masquerade off, and a DHCP client on the bridge (104 = 2) becomes 0.
void bridgedSetHook(zl::message& request);

// The router mode: DHCP client on the WAN port, masquerade, firewall input
// rules and DHCP server on, the radio fields fixed, and the pool range: the
// record's when it holds both ends, else the hosts of the router's LAN
// network `lanAddr`/`lanMask` (network order) without the router itself.
// A LAN network of /31 or /32 (or no LAN address) has no room for a pool:
// the request's server fields are dropped and the server is left as it
// is, whatever range the record holds.
void routerSetHook(const zl::message& record, uint32_t lanAddr, uint32_t lanMask, zl::message& request);

}  // namespace brisconf
