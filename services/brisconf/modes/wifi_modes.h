// Set-up modes 15, 16 and 17 of the "wifi" package: routers whose type-68
// radios are access points with their name, key and WPS, and a guest
// network on each radio. 15 (both radios) and 17 (the first only) route
// the Ethernet ports; 16 (both radios) routes the LTE interface.
#pragma once

#include "services/brisconf/modes/shapes.h"
#include "services/brisconf/mods/guest/guest_forward_rules_mod.h"
#include "services/brisconf/mods/lte_mod.h"
#include "services/brisconf/mods/wan_mac_mod.h"
#include "services/brisconf/mods/wireless/radio_mode_mods.h"
#include "services/brisconf/mods/wireless/wifi_mod.h"
#include "services/brisconf/mods/wireless/wps_mod.h"

namespace brisconf {

// Modes 15 (dual) and 17 (single).
class WifiRouterMode : public Shape5 {
 public:
  enum : unsigned { DUAL = 15, SINGLE = 17 };
  WifiRouterMode(ModeHost* host, Mirrors& m, bool dual);

  WanMacMod wanMac;
  WifiApRadiosMod apRadios;
  WifiWpsMod wps;
  WifiMod wifi;
  GuestForwardRulesMod guestRules;
  TailVpnMod vpn;
};

// Mode 16: the whole list of its own, the LTE interface as the WAN.
class LteWifiRouterMode : public SetupMode, public ShapePorts {
 public:
  enum : unsigned { NUMBER = 16 };
  LteWifiRouterMode(ModeHost* host, Mirrors& m);
  uint32_t wanList() const override { return tail.lists.wanList(); }

  WifiGuestMod guest;
  LteWanExtraBridgeMod bridge;
  CommonTail tail;
  LteMod lte;
  TailVpnMod vpn;
  LteStatusMod lteStatus;
  WanMacMod wanMac;
  WifiApRadiosMod apRadios;
  WifiWpsMod wps;
  WifiMod wifi;
  GuestForwardRulesMod guestRules;
};

}  // namespace brisconf
