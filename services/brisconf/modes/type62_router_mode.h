// Set-up mode 12: a router whose WAN is the type-62 interface, with its
// settings and status. Offered while such an interface exists.
#pragma once

#include "services/brisconf/modes/common_tail.h"
#include "services/brisconf/mods/type62_mod.h"
#include "services/brisconf/mods/wan_mac_mod.h"

namespace brisconf {

class Type62RouterMode : public SetupMode {
 public:
  enum : unsigned { NUMBER = 12 };

  Type62RouterMode(ModeHost* host, Mirrors& m);

  uint32_t wanList() const override { return tail.lists.wanList(); }

  PortsMod ports;
  Type62WanBridgeMod bridge;
  CommonTail tail;
  Type62Mod type62;
  Type62StatusMod type62Status;
  WanMacMod wanMac;
};

}  // namespace brisconf
