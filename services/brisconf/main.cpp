// brisconf: the quick-setup service (bus service 166).
#include "services/brisconf/handlers/client_monitor.h"
#include "services/brisconf/handlers/link_monitor.h"
#include "services/brisconf/mirror/mirrors.h"
#include "services/brisconf/mode_manager.h"
#include "services/brisconf/modes/access_point_modes.h"
#include "services/brisconf/modes/guest_ap_modes.h"
#include "services/brisconf/modes/lte_router_mode.h"
#include "services/brisconf/modes/router_ap_mode.h"
#include "services/brisconf/modes/service88_modes.h"
#include "services/brisconf/modes/station_modes.h"
#include "services/brisconf/modes/type62_router_mode.h"
#include "services/brisconf/modes/wifi_modes.h"
#include "services/brisconf/modes/wired_router_mode.h"
#include "services/brisconf/name_list.h"
#include "services/brisconf/handlers/port_map.h"

// Builds everything as locals, then hands control to the manager's loop. The handlers and modes
// work on `mirrors` and are registered by address, so they have to live until run() returns.
int main() {
  // The mirrors first, the loop after them (it is destroyed first).
  brisconf::Mirrors mirrors;
  brisconf::ModeManager manager;
  // One choice serves the whole process: it selects the mirrors bound below, the monitor behind
  // handler 102 and whether the link monitor gets a number.
  brisconf::Variant variant = brisconf::chooseVariant();
  // bind() registers a mirror with the current loop, so the manager has to exist by now; without a
  // loop the mirror would use up its number unregistered. It comes before the handlers because
  // listen() ignores an unbound mirror.
  mirrors.bindAll(variant);
  brisconf::NameList names(&mirrors.table(brisconf::Mirrors::LTE_TABLE));
  manager.addHandler(brisconf::NameList::NUMBER, &names);
  // The clients of the radio ("wireless" package) and the [88,156] entries.
  brisconf::ClientMonitor radioClients(brisconf::ClientMonitor::RADIO_CLIENTS,
                                       &mirrors.table(brisconf::Mirrors::DHCP_LEASES_23),
                                       &mirrors.table(brisconf::Mirrors::CLIENT_ENTRIES),
                                       &mirrors.table(brisconf::Mirrors::IFACES));
  // The same for the "wifi" package: [138,4] and its client entries [138,8].
  brisconf::ClientMonitor wifiClients(brisconf::ClientMonitor::WIFI_CLIENTS,
                                      &mirrors.table(brisconf::Mirrors::DHCP_LEASES_23),
                                      &mirrors.table(brisconf::Mirrors::WIFI_ENTRIES),
                                      &mirrors.table(brisconf::Mirrors::IFACES));
  // Both monitors exist in either variant, but only one gets the number. The other was given a
  // client table that stays unbound, so listening there does nothing.
  manager.addHandler(102, variant == brisconf::Variant::Wireless ? &radioClients : &wifiClients);
  brisconf::ClientMonitor entries156(brisconf::ClientMonitor::ENTRIES_156,
                                     &mirrors.table(brisconf::Mirrors::DHCP_LEASES_23), nullptr, nullptr);
  manager.addHandler(103, &entries156);
  // The WAN list is asked for at each call of the lambda, not fixed here: no mode has been added
  // to the manager yet.
  brisconf::PortMap portMap(&mirrors.table(brisconf::Mirrors::NAT), &mirrors.table(brisconf::Mirrors::ADDRESSES),
                            &mirrors.table(brisconf::Mirrors::IFACES), [&manager] { return manager.activeWanList(); });
  manager.addHandler(brisconf::PortMap::NUMBER, &portMap);
  // The wireless links of the "wireless" package.
  brisconf::LinkMonitor links(&mirrors.table(brisconf::Mirrors::IFACES));
  // In the "wifi" variant the object exists but is not registered.
  if (variant == brisconf::Variant::Wireless) manager.addHandler(brisconf::LinkMonitor::NUMBER, &links);

  // The set-up modes, handler = mode number.
  using namespace brisconf;
  StationRouterMode mode1(&manager, mirrors);
  AccessPointRouterMode mode2(&manager, mirrors);
  AccessPointBridgeMode mode3(&manager, mirrors);
  // Three classes serve two mode numbers each, told apart by the last flag: 4 and 7, 10 and 11, 15
  // and 17. In the last pair the lower number has the flag set.
  GuestRouterMode mode4(&manager, mirrors, false);
  LteRouterMode mode5(&manager, mirrors);
  WiredRouterMode mode6(&manager, mirrors);
  GuestRouterMode mode7(&manager, mirrors, true);
  RouterApMode mode8(&manager, mirrors);
  StationBridgeMode mode9(&manager, mirrors);
  LteGuestRouterMode mode10(&manager, mirrors, false);
  LteGuestRouterMode mode11(&manager, mirrors, true);
  Type62RouterMode mode12(&manager, mirrors);
  RadioListRouterMode mode13(&manager, mirrors);
  RadioListBridgeMode mode14(&manager, mirrors);
  WifiRouterMode mode15(&manager, mirrors, true);
  LteWifiRouterMode mode16(&manager, mirrors);
  WifiRouterMode mode17(&manager, mirrors, false);
  LteRadioListMode mode18(&manager, mirrors);
  SetupMode* modes[] = {&mode1,  &mode2,  &mode3,  &mode4,  &mode5,  &mode6,  &mode7,  &mode8,  &mode9,
                        &mode10, &mode11, &mode12, &mode13, &mode14, &mode15, &mode16, &mode17, &mode18};
  // The array position decides the number: modes[0] becomes mode 1 and modes[17] mode 18. An entry
  // put in the middle would renumber those after it.
  for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); ++i) manager.addMode(i + 1, modes[i]);
  manager.watchInterfaces(&mirrors.table(brisconf::Mirrors::IFACES));
  manager.run();
  return 0;
}
