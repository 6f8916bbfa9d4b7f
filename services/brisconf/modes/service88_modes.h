// Set-up modes 13, 14 and 18, whose radios belong to the "wireless"
// package's radio list ([88,24] field 3 on with the radios, [88,155] on):
// 13 a router on the Ethernet ports with the band configurations, WPS and
// the VPN; 14 the same radios bridged with the LAN ports (its set hook
// keeps bridging on and the DHCP server and the masquerade off); 18 as 13
// with the LTE interface as the WAN.
#pragma once

#include "services/brisconf/modes/shapes.h"
#include "services/brisconf/mods/lte_mod.h"
#include "services/brisconf/mods/wan_mac_mod.h"
#include "services/brisconf/mods/wireless/band_config_mod.h"
#include "services/brisconf/mods/wireless/service88_mods.h"
#include "services/brisconf/mods/wireless/wps_mod.h"

namespace brisconf {

// The band configurations of modes 13 and 18.
struct MirrorBandConfigMod : BandConfigMod {
  MirrorBandConfigMod(SetupMode* mode, Mirrors& m)
      : BandConfigMod(mode, &m.table(Mirrors::BAND_CONFIGS), &m.table(Mirrors::BAND_SECURITY),
                      &m.table(Mirrors::PROVISIONING), &m.table(Mirrors::IFACES), &m.table(Mirrors::PROFILES)) {}
};

class RadioListRouterMode : public Shape2 {
 public:
  enum : unsigned { NUMBER = 13 };
  RadioListRouterMode(ModeHost* host, Mirrors& m);

  Service88ListMod radioList;
  Service88EnableMod enable;
  WanMacMod wanMac;
  MirrorBandConfigMod bands;
  WpsMod wps;
  TailVpnMod vpn;
};

class RadioListBridgeMode : public Shape2 {
 public:
  enum : unsigned { NUMBER = 14 };
  RadioListBridgeMode(ModeHost* host, Mirrors& m);
  void setHook(const zl::message& record, zl::message& request) override;

  Service88ListMod radioList;
};

class LteRadioListMode : public Shape3 {
 public:
  enum : unsigned { NUMBER = 18 };
  LteRadioListMode(ModeHost* host, Mirrors& m);

  LteMod lte;
  LteStatusMod lteStatus;
  Service88ListMod radioList;
  Service88EnableMod enable;
  WanMacMod wanMac;
  MirrorBandConfigMod bands;
  WpsMod wps;
  TailVpnMod vpn;
};

}  // namespace brisconf
