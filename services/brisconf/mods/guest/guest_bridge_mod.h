// The bridge variants whose LAN candidates also hold the guest interfaces
// of a guest module (after the port inventory's list, without radios that
// have no guest): LteWanExtraBridgeMod (the LTE interface is the WAN port)
// and AltWanExtraBridgeMod (the first port or the alternate one). Both are
// read again whenever the guest module changes.
#pragma once

#include "services/brisconf/mods/bridge_mod.h"
#include "services/brisconf/mods/guest/guest_mod.h"

namespace brisconf {

class LteWanExtraBridgeMod : public LteWanBridgeMod {
 public:
  LteWanExtraBridgeMod(SetupMode* owner, PortsMod* ports, ObjMap* bridgePorts, GuestMod* extra);

 protected:
  vector<uint32_t> candidates() const override;

 private:
  GuestMod* extra_;
};

class AltWanExtraBridgeMod : public AltWanBridgeMod {
 public:
  AltWanExtraBridgeMod(SetupMode* owner, PortsMod* ports, ObjMap* bridgePorts, GuestMod* extra);

 protected:
  vector<uint32_t> candidates() const override;

 private:
  GuestMod* extra_;
};

// `ports` followed by the guest interfaces of `extra` (NONE entries left out).
vector<uint32_t> withGuests(const vector<uint32_t>& ports, const GuestMod* extra);

}  // namespace brisconf
