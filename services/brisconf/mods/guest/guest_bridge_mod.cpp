/*
 * Extends the LAN candidates of two bridge variants with guest interfaces. Both overrides of
 * candidates() go through withGuests(), which builds a fresh list from the current ports and
 * guests at every call.
 */
#include "services/brisconf/mods/guest/guest_bridge_mod.h"

namespace brisconf {

vector<uint32_t> withGuests(const vector<uint32_t>& ports, const GuestMod* extra) {
  vector<uint32_t> out = ports;
  // Ports 2 and 3 with guests NONE and 9 give 2, 3, 9. Duplicates are not filtered out.
  for (uint32_t id : extra->ports())
    if (id != GuestMod::NONE) out.push_back(id);
  return out;
}

LteWanExtraBridgeMod::LteWanExtraBridgeMod(SetupMode* owner, PortsMod* ports, ObjMap* bridgePorts,
                                           GuestMod* extra)
    : LteWanBridgeMod(owner, ports, bridgePorts), extra_(extra) {
  addDependentOf(extra);
}

vector<uint32_t> LteWanExtraBridgeMod::candidates() const { return withGuests(ports_->portList(), extra_); }

AltWanExtraBridgeMod::AltWanExtraBridgeMod(SetupMode* owner, PortsMod* ports, ObjMap* bridgePorts,
                                           GuestMod* extra)
    : AltWanBridgeMod(owner, ports, bridgePorts), extra_(extra) {
  addDependentOf(extra);
}

vector<uint32_t> AltWanExtraBridgeMod::candidates() const { return withGuests(ports_->portList(), extra_); }

}  // namespace brisconf
