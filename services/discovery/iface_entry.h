// An interface entry: the discovery state of one interface on which the
// program announces and listens (timers, the own protocol's IPv6 socket and
// sequence number, the power and LLDP-MED state, its neighbours).
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "platform/qmsg/post.h"
#include "platform/qmsg/runner.h"
#include "services/discovery/ifmgr.h"
#include "services/discovery/lldp_power.h"

struct Neighbour;

struct IfaceEntry {
  uint32_t id = NO_IF;
  NetDev* dev = nullptr;
  vector<Neighbour*> neighbours;  // ordered by MAC
  int sk6 = -1;
  uint32_t seq = 0;
  uint32_t ipv4 = 0;  // network order
  zl::Timer sendTimer, lldpTimer, pollTimer;
  unsigned fastStart = 0;
  zl::Post poll, powerRequest;
  LldpPowerState power;
  bool askedThisPoll = false;  // a power request went out since the last poll
};
