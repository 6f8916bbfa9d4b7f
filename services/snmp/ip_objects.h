// IP-MIB addresses and ARP entries, IP-FORWARD-MIB IPv4 routes, BGP4-MIB
// peers, IPV6-MIB interfaces, prefixes, addresses and routes, BRIDGE-MIB and
// Q-BRIDGE-MIB objects and the DHCP server's leases, from the network
// configuration service (20), the routing service (44), the bridge service
// (16), the IPv6 neighbour service [31,2] and the DHCP server [23,1].
#pragma once

class SnmpLooper;

void registerIpObjects(SnmpLooper& agent);
void registerBridgeObjects(SnmpLooper& agent);
void registerDhcpObjects(SnmpLooper& agent);
