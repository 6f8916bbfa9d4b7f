// Set-up modes 15, 16 and 17 of the "wifi" package: routers whose type-68
// radios are access points with their name, key and WPS, and a guest
// network on each radio. 15 (both radios) and 17 (the first only) route
// the Ethernet ports; 16 (both radios) routes the LTE interface.
#pragma once

#include "services/brisconf/modes/lte_wan_mods.h"
#include "services/brisconf/modes/shapes.h"
#include "services/brisconf/mods/guest/guest_forward_rules_mod.h"
#include "services/brisconf/mods/wan_mac_mod.h"
#include "services/brisconf/mods/wireless/radio_mode_mods.h"
#include "services/brisconf/mods/wireless/wifi_mod.h"
#include "services/brisconf/mods/wireless/wps_mod.h"

namespace brisconf {

// The radio modules of all three modes, in this order after the WAN side:
// the radios as access points with WPS, their name and key, and the guests'
// forward rules.
struct WifiApMods {
  WifiApMods(SetupMode* mode, Mirrors& m, PortsMod* ports, BridgeMod* bridge, GuestMod* guest, bool dual);

  WanMacMod wanMac;
  WifiApRadiosMod apRadios;
  WifiWpsMod wps;
  WifiMod wifi;
  GuestForwardRulesMod guestRules;
};

// Modes 15 (dual) and 17 (single).
class WifiRouterMode : public Shape5 {
 public:
  enum : unsigned { DUAL = 15, SINGLE = 17 };
  WifiRouterMode(ModeHost* host, Mirrors& m, bool dual);

  WifiApMods radios;
  TailVpnMod vpn;
};

// Mode 16: the "wifi" guests with the LTE interface as the WAN, both radios.
class LteWifiRouterMode : public GuestShape<WifiGuestMod, LteWanExtraBridgeMod> {
 public:
  enum : unsigned { NUMBER = 16 };
  LteWifiRouterMode(ModeHost* host, Mirrors& m);

  LteWanMods lteWan;
  WifiApMods radios;
};

}  // namespace brisconf
