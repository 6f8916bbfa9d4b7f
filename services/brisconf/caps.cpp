/*
 * Counts the interface objects by type and turns the counts into a bitmap of modes. The first
 * combination that fits in the chain sets the base modes, and the block after it adds modes when
 * an LTE interface is counted. A kit with no such object counts as having one, and isLteKit()
 * answers whether the device is a kit.
 */
#include "services/brisconf/caps.h"

#include <string.h>

#include "platform/qmsg/boarddata.h"
#include "platform/qmsg/market_name.h"
#include "services/brisconf/deployment.h"

namespace brisconf {

namespace {
uint32_t bit(unsigned mode) { return 1u << mode; }
}  // namespace

uint32_t computeCapsOf(const std::map<uint32_t, zl::message>& ifaces, bool lteKit) {
  const zl::u32_id TYPE(0x10001), RADIO(2001), NO_GUEST(0x4001);
  unsigned E = 0, W = 0, L = 0, S = 0, F = 0;
  for (const auto& e : ifaces) {
    const zl::message& o = e.second;
    switch (o.get(TYPE, 0u)) {
      case 1: ++E; break;
      case 35: W += o.get(RADIO, 0u) != 0; break;
      case 58: ++L; break;
      case 62: ++S; break;
      case 68: F += !o.has(NO_GUEST); break;
      default: break;
    }
  }
  if (L == 0 && lteKit) L = 1;

  uint32_t caps = 0;
  if (W > 0 && E > 0) {
    caps = bit(1) | bit(3) | bit(9) | bit(13) | bit(14);
    // With E = 1 and W = 1 alone, modes 1, 2, 3, 4, 8, 9, 13 and 14 are set, 0x631e; a second W
    // swaps 4 and 8 for 7.
    caps |= W == 1 ? bit(2) | bit(4) | bit(8) : bit(2) | bit(7);
  } else if (F == 1 && E > 0) {
    caps = bit(17);
  } else if (F > 1 && E > 0) {
    caps = bit(15);
  } else if (S > 0) {
    caps = bit(12) | (W > 0 ? bit(14) : 0);
  } else if (L == 0 && E > 0) {
    return bit(6);
  } else if (W > 0) {
    caps = bit(14);
  }
  if (L > 0) {
    if (W == 0)
      caps |= bit(5);
    else if (W == 1)
      caps |= bit(5) | bit(10) | bit(18);
    else
      caps |= bit(5) | bit(10) | bit(11) | bit(18);
    if (F > 1) caps |= bit(16);
  }
  return caps;
}

bool isLteKit() {
  string lte = getDefconfParam("defconfLte");
  if (lte == "us" || lte == "eu") return true;
  return strstr(getMarketName().c_str(), kLteKitMarker) != nullptr;
}

}  // namespace brisconf
