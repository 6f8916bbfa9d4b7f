// libFuzzer target for the set-up modes' set requests: the input's first
// byte picks the mode (its remainder by 7: 0 mode 6, 1 mode 5, 2 mode 12,
// 3 mode 8, 4 mode 3, 5 mode 13, 6 mode 15), the rest is a flattened
// message sent as a CMD_SET. The owners do not exist, so every write fails at once. Nothing
// may crash, and a request a module refuses (ERR_INVALID, or the LTE
// mode's refusal) must leave the mode as it was: not made active, its
// record and stored request unchanged, no write queued in any mirror.
#include <stdio.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/mirror/mirrors.h"
#include "services/brisconf/mode_manager.h"
#include "services/brisconf/modes/access_point_modes.h"
#include "services/brisconf/modes/lte_router_mode.h"
#include "services/brisconf/modes/router_ap_mode.h"
#include "services/brisconf/modes/service88_modes.h"
#include "services/brisconf/modes/type62_router_mode.h"
#include "services/brisconf/modes/wifi_modes.h"
#include "services/brisconf/modes/wired_router_mode.h"
#include "tests/support/fuzz_root.h"

namespace {

struct World {
  brisconf::Mirrors mirrors;
  brisconf::ModeManager manager;
  brisconf::LteRouterMode lte{&manager, mirrors};
  brisconf::WiredRouterMode wired{&manager, mirrors};
  brisconf::Type62RouterMode type62{&manager, mirrors};
  brisconf::RouterApMode routerAp{&manager, mirrors};
  brisconf::AccessPointBridgeMode apBridge{&manager, mirrors};
  brisconf::RadioListRouterMode radioList{&manager, mirrors};
  brisconf::WifiRouterMode wifi{&manager, mirrors, true};
  World() {
    mirrors.bindAll(brisconf::Variant::Wireless);
    manager.addMode(5, &lte);
    manager.addMode(6, &wired);
    manager.addMode(12, &type62);
    manager.addMode(8, &routerAp);
    manager.addMode(3, &apBridge);
    manager.addMode(13, &radioList);
    manager.addMode(15, &wifi);
    manager.loadModes();
  }
};

World* world() {
  static World* w = [] {
    testsupport::useFuzzRoot("brisconf-fuzz");
    return new World;
  }();
  return w;
}

bool anyPending(brisconf::Mirrors& m) {
  for (unsigned i = 0; i < brisconf::Mirrors::COUNT; ++i)
    if (m.isTable(i) && m.table(i).hasPending()) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zl::message req;
  if (!req.unflatten(data + 1, unsigned(size - 1))) return 0;
  World* w = world();
  brisconf::SetupMode* modes[] = {&w->wired, &w->lte, &w->type62, &w->routerAp, &w->apBridge, &w->radioList, &w->wifi};
  brisconf::SetupMode* mode = modes[data[0] % (sizeof(modes) / sizeof(modes[0]))];
  bool wasActive = mode->active();
  zl::message record = mode->record(), stored = mode->lastRequest();
  zl::message reply = mode->cmdSet(req);
  bool refused = zl::isError(reply) && (zl::getErrno(reply) == ERR_INVALID ||
                                        zl::getError(reply) == "LTE Interface is not ready!");
  if (refused) {
    if (mode->active() != wasActive || !(mode->record() == record) || !(mode->lastRequest() == stored)) abort();
    if (anyPending(w->mirrors)) abort();
  }
  for (unsigned i = 0; i < brisconf::Mirrors::COUNT; ++i)
    if (w->mirrors.isTable(i)) w->mirrors.table(i).flushPending();
  for (int i = 0; i < 4; ++i) w->manager.runner().runOnce(0);
  return 0;
}
