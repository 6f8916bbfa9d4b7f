// Set-up modes 4 and 7 (Ethernet WAN) and 10 and 11 (LTE WAN): routers
// whose radios are access points with a guest network (its interfaces,
// forward rules, security profile and access entries) and WPS. Modes 4 and
// 10 configure the first radio only, 7 and 11 the first two.
#pragma once

#include "services/brisconf/modes/lte_wan_mods.h"
#include "services/brisconf/modes/shapes.h"
#include "services/brisconf/mods/guest/guest_access_entry_mod.h"
#include "services/brisconf/mods/guest/guest_forward_rules_mod.h"
#include "services/brisconf/mods/wan_mac_mod.h"
#include "services/brisconf/mods/wireless/radio_mode_mods.h"
#include "services/brisconf/mods/wireless/security_guest_mod.h"
#include "services/brisconf/mods/wireless/security_profile_mod.h"
#include "services/brisconf/mods/wireless/service88_mods.h"
#include "services/brisconf/mods/wireless/wireless_mod.h"
#include "services/brisconf/mods/wireless/wps_mod.h"

namespace brisconf {

// The radio modules of all four modes, in this order after the WAN side:
// the radios as access points with WPS, their security profile, and the
// guest network's forward rules, profile and access entries.
struct GuestApMods {
  GuestApMods(SetupMode* mode, Mirrors& m, PortsMod* ports, BridgeMod* bridge, GuestMod* guest, bool dual);

  WanMacMod wanMac;
  ApRadiosMod apRadios;
  WpsMod wps;
  WirelessMod wireless;
  SwitchedSecurityMod security;
  GuestForwardRulesMod guestRules;
  GuestSecurityMod guestSecurity;
  GuestAccessEntryMod guestAccess;
};

// Modes 4 (single) and 7 (dual).
class GuestRouterMode : public Shape6 {
 public:
  enum : unsigned { SINGLE = 4, DUAL = 7 };
  GuestRouterMode(ModeHost* host, Mirrors& m, bool dual);

  Service88FlagMod flag;
  GuestApMods radios;
  TailVpnMod vpn;
};

// Modes 10 (single) and 11 (dual).
class LteGuestRouterMode : public Shape4 {
 public:
  enum : unsigned { SINGLE = 10, DUAL = 11 };
  LteGuestRouterMode(ModeHost* host, Mirrors& m, bool dual);

  LteWanMods lteWan;
  GuestApMods radios;
};

}  // namespace brisconf
