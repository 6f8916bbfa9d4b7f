// The modules every routed or bridged set-up mode ends with, in their
// order: WAN client and address, interface lists, LAN address and DHCP
// server, default route, masquerade, firewall, DNS and identity.
#pragma once

#include "services/brisconf/mods/default_route_mod.h"
#include "services/brisconf/mods/dhcp_accept_rule_mod.h"
#include "services/brisconf/mods/dhcp_server_mod.h"
#include "services/brisconf/mods/dns_servers_mod.h"
#include "services/brisconf/mods/firewall_mod.h"
#include "services/brisconf/mods/identity_mod.h"
#include "services/brisconf/mods/interface_pair_mod.h"
#include "services/brisconf/mods/local_dns_name_mod.h"
#include "services/brisconf/mirror/mirrors.h"
#include "services/brisconf/setup_mode.h"
#include "services/brisconf/mods/src_nat_mod.h"
#include "services/brisconf/mods/wan_address_mod.h"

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
