// The modules every routed or bridged set-up mode ends with, in their
// order: WAN client and address, interface lists, LAN address and DHCP
// server, default route, masquerade, firewall, DNS and identity.
#pragma once

#include "services/brisconf/default_route_mod.h"
#include "services/brisconf/dhcp_accept_rule_mod.h"
#include "services/brisconf/dhcp_server_mod.h"
#include "services/brisconf/dns_servers_mod.h"
#include "services/brisconf/firewall_mod.h"
#include "services/brisconf/identity_mod.h"
#include "services/brisconf/interface_pair_mod.h"
#include "services/brisconf/local_dns_name_mod.h"
#include "services/brisconf/mirrors.h"
#include "services/brisconf/setup_mode.h"
#include "services/brisconf/src_nat_mod.h"
#include "services/brisconf/wan_address_mod.h"

namespace brisconf {

struct CommonTail {
  CommonTail(SetupMode* mode, Mirrors& m, PortsMod* ports, BridgeMod* bridge);

  PppoeMod pppoe;
  InterfaceListMod lists;
  DhcpClientMod dhcpClient;
  DhcpAcceptRuleMod dhcpAccept;
  WanAddressMod wanAddress;
  LanAddressMod lanAddress;
  DefaultRouteMod defaultRoute;
  SrcNatMod srcNat;
  InterfacePairMod interfacePair;
  FirewallMod firewall;
  DnsServersMod dnsServers;
  LocalDnsNameMod localDnsName;
  DhcpServerMod dhcpServer;
  IdentityMod identity;
};

}  // namespace brisconf
