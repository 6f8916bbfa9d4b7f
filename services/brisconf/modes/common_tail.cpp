/*
 * Wires up the modules shared by the routed and bridged set-up modes. The mode supplies its ports
 * and bridge, and each module gets the mirror tables it works on plus pointers to sibling modules
 * it consults, so PPPoE and DHCP client state reaches the address, route and firewall modules
 * without a detour through the mode.
 */
#include "services/brisconf/modes/common_tail.h"

namespace brisconf {

// Members are built in the order the header declares them, and each sibling pointer here refers to
// one built earlier; keep that when reordering. wanAddress and lanAddress share the ADDRESSES
// table.
CommonTail::CommonTail(SetupMode* mode, Mirrors& m, PortsMod* ports, BridgeMod* bridge)
    : pppoe(mode, bridge, &m.table(Mirrors::PPPOE)),
      lists(mode, bridge, &pppoe, &m.table(Mirrors::LISTS), &m.table(Mirrors::LIST_MEMBERS)),
      dhcpClient(mode, bridge, &m.table(Mirrors::DHCP_CLIENTS)),
      dhcpAccept(mode, ports, bridge, &dhcpClient, &m.table(Mirrors::RULES31)),
      wanAddress(mode, ports, bridge, &pppoe, &dhcpClient, &m.table(Mirrors::ADDRESSES)),
      lanAddress(mode, bridge, &dhcpClient, &m.table(Mirrors::ADDRESSES)),
      defaultRoute(mode, bridge, &pppoe, &dhcpClient, &m.table(Mirrors::ROUTES)),
      srcNat(mode, bridge, &pppoe, &lists, &m.table(Mirrors::NAT)),
      interfacePair(mode, bridge, &pppoe, &m.single(Mirrors::PAIR_SETTINGS), &m.table(Mirrors::PAIR_ENTRIES)),
      firewall(mode, bridge, &pppoe, &lists, &m.table(Mirrors::FILTER), &m.single(Mirrors::SETTINGS15),
               &m.single(Mirrors::SETTINGS2), &m.single(Mirrors::SETTINGS20)),
      dnsServers(mode, bridge, &m.single(Mirrors::DNS_SETTINGS)),
      localDnsName(mode, &lanAddress, &m.table(Mirrors::DNS_STATIC)),
      dhcpServer(mode, bridge, &lanAddress, &m.table(Mirrors::DHCP_SERVERS), &m.table(Mirrors::DHCP_NETWORKS),
                 &m.table(Mirrors::POOLS)),
      identity(mode, &m.single(Mirrors::SYSTEM)) {}

}  // namespace brisconf
