// Set-up modes 1 and 9: the first radio is a station and the WAN. Mode 1
// routes (with the [20,9] WAN entry), mode 9 bridges the station with the
// LAN ports (its set hook keeps bridging on and the DHCP server and the
// masquerade off). Both need [88,24] field 3 off.
#pragma once

#include "services/brisconf/modes/shapes.h"
#include "services/brisconf/mods/wan_mac_mod.h"
#include "services/brisconf/mods/wan_target_mod.h"
#include "services/brisconf/mods/wireless/radio_mode_mods.h"
#include "services/brisconf/mods/wireless/service88_mods.h"
#include "services/brisconf/mods/wireless/station_mod.h"
#include "services/brisconf/mods/wireless/station_status_mod.h"

namespace brisconf {

class StationShape : public Shape1 {
 public:
  StationShape(ModeHost* host, Mirrors& m, StationModeMod::Variant v);

  Service88FlagMod flag;
  WanMacMod wanMac;
  StationModeMod stationMode;
  StationMod station;
  StationStatusMod stationStatus;
};

class StationRouterMode : public StationShape {
 public:
  enum : unsigned { NUMBER = 1 };
  StationRouterMode(ModeHost* host, Mirrors& m);

  WanTargetMod wanTarget;
};

class StationBridgeMode : public StationShape {
 public:
  enum : unsigned { NUMBER = 9 };
  StationBridgeMode(ModeHost* host, Mirrors& m);
  void setHook(const zl::message& record, zl::message& request) override;
};

}  // namespace brisconf
