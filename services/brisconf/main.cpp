// brisconf: the quick-setup service (bus service 166).
#include "services/brisconf/client_monitor.h"
#include "services/brisconf/mirrors.h"
#include "services/brisconf/mode_manager.h"
#include "services/brisconf/modes/lte_router_mode.h"
#include "services/brisconf/modes/type62_router_mode.h"
#include "services/brisconf/modes/wired_router_mode.h"
#include "services/brisconf/name_list.h"
#include "services/brisconf/port_map.h"

int main() {
  // The mirrors first, the loop after them (it is destroyed first).
  brisconf::Mirrors mirrors;
  brisconf::ModeManager manager;
  brisconf::Variant variant = brisconf::chooseVariant();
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
  manager.addHandler(102, variant == brisconf::Variant::Wireless ? &radioClients : &wifiClients);
  brisconf::ClientMonitor entries156(brisconf::ClientMonitor::ENTRIES_156,
                                     &mirrors.table(brisconf::Mirrors::DHCP_LEASES_23), nullptr, nullptr);
  manager.addHandler(103, &entries156);
  brisconf::PortMap portMap(&mirrors.table(brisconf::Mirrors::NAT), &mirrors.table(brisconf::Mirrors::ADDRESSES),
                            &mirrors.table(brisconf::Mirrors::IFACES), [&manager] { return manager.activeWanList(); });
  manager.addHandler(brisconf::PortMap::NUMBER, &portMap);
  brisconf::LteRouterMode lteRouter(&manager, mirrors);
  manager.addMode(brisconf::LteRouterMode::NUMBER, &lteRouter);
  brisconf::WiredRouterMode wiredRouter(&manager, mirrors);
  manager.addMode(brisconf::WiredRouterMode::NUMBER, &wiredRouter);
  brisconf::Type62RouterMode type62Router(&manager, mirrors);
  manager.addMode(brisconf::Type62RouterMode::NUMBER, &type62Router);
  manager.watchInterfaces(&mirrors.table(brisconf::Mirrors::IFACES));
  manager.run();
  return 0;
}
