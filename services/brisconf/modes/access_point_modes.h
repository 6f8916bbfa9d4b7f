// Set-up modes 2 and 3: the first radio is an access point behind the
// Ethernet ports, with its name, channel and security profile. Mode 2
// routes and offers the VPN; mode 3 bridges (its set hook keeps bridging on
// and the DHCP server and the masquerade off) and also accepts the radio
// mode 2. Both need [88,24] field 3 off.
#pragma once

#include "services/brisconf/modes/shapes.h"
#include "services/brisconf/mods/vpn_mod.h"
#include "services/brisconf/mods/wan_mac_mod.h"
#include "services/brisconf/mods/wireless/radio_mode_mods.h"
#include "services/brisconf/mods/wireless/security_profile_mod.h"
#include "services/brisconf/mods/wireless/service88_mods.h"
#include "services/brisconf/mods/wireless/wireless_mod.h"

namespace brisconf {

class AccessPointShape : public Shape2 {
 public:
  AccessPointShape(ModeHost* host, Mirrors& m, ApModeMod::Variant v);

  Service88FlagMod flag;
  WanMacMod wanMac;
  ApModeMod apMode;
  WirelessMod wireless;
  SecurityProfileMod security;
};

class AccessPointRouterMode : public AccessPointShape {
 public:
  enum : unsigned { NUMBER = 2 };
  AccessPointRouterMode(ModeHost* host, Mirrors& m);

  TailVpnMod vpn;
};

class AccessPointBridgeMode : public AccessPointShape {
 public:
  enum : unsigned { NUMBER = 3 };
  AccessPointBridgeMode(ModeHost* host, Mirrors& m);
  void setHook(const zl::message& record, zl::message& request) override;
};

}  // namespace brisconf
