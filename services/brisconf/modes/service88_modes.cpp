/*
 * Composes the modes whose radios are run through the radio list, on top of a shape that supplies
 * ports, bridge and tail. The routers add band configurations, WPS and a VPN hung on the tail,
 * while the bridge mode adds just the list and a set hook.
 */
#include "services/brisconf/modes/service88_modes.h"

#include "services/brisconf/set_hooks.h"

namespace brisconf {

RadioListRouterMode::RadioListRouterMode(ModeHost* host, Mirrors& m)
    : Shape2(host, m),
      radioList(this, &ports, &bridge, &m.single(Mirrors::SETTINGS88)),
      enable(this, &m.single(Mirrors::SETTINGS155)),
      wanMac(this, &bridge),
      bands(this, m),
      wps(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88)),
      vpn(this, m, tail) {
  addCondition(&radioList);
  addCondition(&enable);
}

// Has no enable module, so the radio list is its one condition.
RadioListBridgeMode::RadioListBridgeMode(ModeHost* host, Mirrors& m)
    : Shape2(host, m), radioList(this, &ports, &bridge, &m.single(Mirrors::SETTINGS88)) {
  addCondition(&radioList);
}

// The current record is ignored: the bridged settings are put into the request whatever the state
// was.
void RadioListBridgeMode::setHook(const zl::message&, zl::message& request) { bridgedSetHook(request); }

LteRadioListMode::LteRadioListMode(ModeHost* host, Mirrors& m)
    : Shape3(host, m),
      lte(this, &ports, &m.table(Mirrors::LTE_TABLE), &m.single(Mirrors::LTE_SETTINGS)),
      lteStatus(this, &ports, &m.single(Mirrors::LTE_SETTINGS)),
      radioList(this, &ports, &bridge, &m.single(Mirrors::SETTINGS88)),
      enable(this, &m.single(Mirrors::SETTINGS155)),
      wanMac(this, &bridge),
      bands(this, m),
      wps(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88)),
      vpn(this, m, tail) {
  // The conditions differ from the Ethernet router's: the LTE module stands where the radio list
  // does there.
  addCondition(&enable);
  addCondition(&lte);
}

}  // namespace brisconf
