// brisconf: the quick-setup service (bus service 166).
#include "services/brisconf/mirrors.h"
#include "services/brisconf/mode_manager.h"
#include "services/brisconf/modes/lte_router_mode.h"
#include "services/brisconf/modes/wired_router_mode.h"
#include "services/brisconf/name_list.h"
#include "services/brisconf/port_map.h"

int main() {
  // The mirrors first, the loop after them (it is destroyed first).
  brisconf::Mirrors mirrors;
  brisconf::ModeManager manager;
  mirrors.bindAll(brisconf::chooseVariant());
  brisconf::NameList names(&mirrors.table(brisconf::Mirrors::LTE_TABLE));
  manager.addHandler(brisconf::NameList::NUMBER, &names);
  brisconf::PortMap portMap(&mirrors.table(brisconf::Mirrors::NAT), &mirrors.table(brisconf::Mirrors::ADDRESSES),
                            &mirrors.table(brisconf::Mirrors::IFACES), [&manager] { return manager.activeWanList(); });
  manager.addHandler(brisconf::PortMap::NUMBER, &portMap);
  brisconf::LteRouterMode lteRouter(&manager, mirrors);
  manager.addMode(brisconf::LteRouterMode::NUMBER, &lteRouter);
  brisconf::WiredRouterMode wiredRouter(&manager, mirrors);
  manager.addMode(brisconf::WiredRouterMode::NUMBER, &wiredRouter);
  manager.watchInterfaces(&mirrors.table(brisconf::Mirrors::IFACES));
  manager.run();
  return 0;
}
