// The six heads that most set-up modes share: the port inventory, a bridge
// variant (with a guest module before it in shapes 4 to 6, whose guest
// interfaces join the bridge's LAN candidates) and the common tail. A mode
// derives from one and adds its own modules after it.
//
//   1  radio as the WAN           RadioWanBridgeMod
//   2  first or alternate port    AltWanBridgeMod
//   3  LTE interface              LteWanBridgeMod
//   4  LTE, guest network         GuestMod, LteWanExtraBridgeMod
//   5  ports, "wifi" guests       WifiGuestMod, AltWanExtraBridgeMod
//   6  ports, guest network       GuestMod, AltWanExtraBridgeMod
#pragma once

#include "services/brisconf/modes/common_tail.h"
#include "services/brisconf/mods/guest/guest_bridge_mod.h"
#include "services/brisconf/mods/guest/guest_mod.h"
#include "services/brisconf/mods/vpn_mod.h"

namespace brisconf {

// The inventory every shape starts with.
struct ShapePorts {
  ShapePorts(SetupMode* mode, Mirrors& m)
      : ports(mode, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)) {}
  PortsMod ports;
};

template <class Bridge>
class PlainShape : public SetupMode, public ShapePorts {
 public:
  PlainShape(ModeHost* host, Mirrors& m)
      : SetupMode(host), ShapePorts(this, m), bridge(this, &ports, &m.table(Mirrors::BRIDGE_PORTS)),
        tail(this, m, &ports, &bridge) {}
  uint32_t wanList() const override { return tail.lists.wanList(); }

  Bridge bridge;
  CommonTail tail;
};

template <class Guest, class Bridge>
class GuestShape : public SetupMode, public ShapePorts {
 public:
  GuestShape(ModeHost* host, Mirrors& m)
      : SetupMode(host), ShapePorts(this, m), guest(this, &ports),
        bridge(this, &ports, &m.table(Mirrors::BRIDGE_PORTS), &guest), tail(this, m, &ports, &bridge) {}
  uint32_t wanList() const override { return tail.lists.wanList(); }

  Guest guest;
  Bridge bridge;
  CommonTail tail;
};

// The VPN on the WAN address and the firewall of a mode's common tail.
struct TailVpnMod : VpnMod {
  TailVpnMod(SetupMode* mode, Mirrors& m, CommonTail& tail)
      : VpnMod(mode, &tail.wanAddress, &tail.firewall, &m.single(Mirrors::L2TP), &m.table(Mirrors::PPP_SECRETS),
               &m.table(Mirrors::POOLS), &m.table(Mirrors::PPP_PROFILES), &m.single(Mirrors::SETTINGS123),
               &m.table(Mirrors::NAT), &m.table(Mirrors::SERVICE153)) {}
};

using Shape1 = PlainShape<RadioWanBridgeMod>;
using Shape2 = PlainShape<AltWanBridgeMod>;
using Shape3 = PlainShape<LteWanBridgeMod>;
using Shape4 = GuestShape<GuestMod, LteWanExtraBridgeMod>;
using Shape5 = GuestShape<WifiGuestMod, AltWanExtraBridgeMod>;
using Shape6 = GuestShape<GuestMod, AltWanExtraBridgeMod>;

}  // namespace brisconf
