/*
 * Builds a single-radio home router by listing its modules one by one, since it takes only part of
 * what CommonTail holds: there is no DHCP accept rule, default route, interface pair, DNS server
 * or identity module. Data flows from the ports through guest and bridge to the address, NAT and
 * firewall modules.
 */
#include "services/brisconf/modes/router_ap_mode.h"

#include "services/brisconf/set_hooks.h"

namespace brisconf {

// SetupMode is the first base, so it is complete when ShapePorts hands this mode to the port
// module. The guest module comes before the bridge, which takes a pointer to it. Both false
// arguments select the single-radio form.
RouterApMode::RouterApMode(ModeHost* host, Mirrors& m)
    : SetupMode(host),
      ShapePorts(this, m),
      guest(this, &ports),
      bridge(this, &ports, &m.table(Mirrors::BRIDGE_PORTS), &guest),
      pppoe(this, &bridge, &m.table(Mirrors::PPPOE)),
      lists(this, &bridge, &pppoe, &m.table(Mirrors::LISTS), &m.table(Mirrors::LIST_MEMBERS)),
      dhcpClient(this, &bridge, &m.table(Mirrors::DHCP_CLIENTS)),
      wanAddress(this, &ports, &bridge, &pppoe, &dhcpClient, &m.table(Mirrors::ADDRESSES)),
      lanAddress(this, &bridge, &dhcpClient, &m.table(Mirrors::ADDRESSES)),
      srcNat(this, &bridge, &pppoe, &lists, &m.table(Mirrors::NAT)),
      firewall(this, &bridge, &pppoe, &lists, &m.table(Mirrors::FILTER), &m.single(Mirrors::SETTINGS15),
               &m.single(Mirrors::SETTINGS2), &m.single(Mirrors::SETTINGS20)),
      localDnsName(this, &lanAddress, &m.table(Mirrors::DNS_STATIC)),
      dhcpServer(this, &bridge, &lanAddress, &m.table(Mirrors::DHCP_SERVERS), &m.table(Mirrors::DHCP_NETWORKS),
                 &m.table(Mirrors::POOLS)),
      apRadios(this, &ports, &bridge, false),
      wps(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88)),
      wireless(this, &ports, &m.single(Mirrors::SETTINGS88), false),
      security(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88), &m.table(Mirrors::PROFILES)),
      upgradeCheck(this, &m.single(Mirrors::UPGRADE)) {
  addCondition(&apRadios);
}

// Takes the LAN address and netmask from lanAddress at call time, so the hook works from that
// module's present values.
void RouterApMode::setHook(const zl::message& record, zl::message& request) {
  routerSetHook(record, lanAddress.address(), lanAddress.netmask(), request);
}

}  // namespace brisconf
