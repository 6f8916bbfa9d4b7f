// Set-up mode 8: a home router with one access-point radio, a guest
// network and WPS, built without the bridged-mode modules. Its set hook
// keeps the DHCP client on the WAN port, the masquerade, the firewall input
// rules and the DHCP server on, fixes the radio's channel fields and
// computes the pool range from the LAN address. Its WAN list answer is
// always -1.
#pragma once

#include "services/brisconf/modes/shapes.h"
#include "services/brisconf/mods/upgrade_check_mod.h"
#include "services/brisconf/mods/wireless/radio_mode_mods.h"
#include "services/brisconf/mods/wireless/security_profile_mod.h"
#include "services/brisconf/mods/wireless/wireless_mod.h"
#include "services/brisconf/mods/wireless/wps_mod.h"

namespace brisconf {

class RouterApMode : public SetupMode, public ShapePorts {
 public:
  enum : unsigned { NUMBER = 8 };
  RouterApMode(ModeHost* host, Mirrors& m);

  void setHook(const zl::message& record, zl::message& request) override;
  uint32_t wanList() const override { return 0xffffffffu; }

  GuestMod guest;
  AltWanExtraBridgeMod bridge;
  PppoeMod pppoe;
  InterfaceListMod lists;
  DhcpClientMod dhcpClient;
  WanAddressMod wanAddress;
  LanAddressMod lanAddress;
  SrcNatMod srcNat;
  FirewallMod firewall;
  LocalDnsNameMod localDnsName;
  DhcpServerMod dhcpServer;
  ApRadiosMod apRadios;
  WpsMod wps;
  WirelessMod wireless;
  KeyOnlySecurityMod security;
  UpgradeCheckMod upgradeCheck;
};

}  // namespace brisconf
