// brisconf: the quick-setup service (bus service 166).
#include "services/brisconf/mirrors.h"
#include "services/brisconf/mode_manager.h"

int main() {
  // The mirrors first, the loop after them (it is destroyed first).
  brisconf::Mirrors mirrors;
  brisconf::ModeManager manager;
  mirrors.bindAll(brisconf::chooseVariant());
  manager.watchInterfaces(&mirrors.table(brisconf::Mirrors::IFACES));
  manager.run();
  return 0;
}
