/*
 * Carries the MAC address between the record and the interface row of the port that the bridge
 * module names as WAN. apply() writes only when the requested bytes differ from the recorded ones.
 */
#include "services/brisconf/mods/wan_mac_mod.h"

#include <algorithm>

#include "platform/qmsg/errors.h"

namespace brisconf {

namespace {
const zl::raw_id R_MAC(20), MAC(1001);
}  // namespace

WanMacMod::WanMacMod(SetupMode* owner, BridgeMod* bridge) : Mod(owner, bridge), bridge_(bridge) {
  watch(bridge->portsMod()->ifaces());
}

bool WanMacMod::validate(const zl::message& req, zl::message& error) {
  const vector<unsigned char>* mac = req.find(R_MAC);
  // An absent field is valid and asks for no change. Bit 0 of the first byte marks a group
  // address, so a MAC starting with 01 is refused and one starting with 02 is accepted.
  if (!mac || (mac->size() == 6 && !((*mac)[0] & 1))) return true;
  error = zl::errorMsg(ERR_INVALID, "WAN MAC address must be 6 bytes, not a group address");
  return false;
}

void WanMacMod::read(zl::message& record) {
  if (const zl::message* o = bridge_->portsMod()->ifaces()->find(bridge_->wanPort()))
    if (const vector<unsigned char>* mac = o->find(MAC)) record.set(R_MAC, *mac);
}

bool WanMacMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  const vector<unsigned char>* want = next.find(R_MAC);
  if (!want || bridge_->wanPort() == BridgeMod::NONE) return false;
  const vector<unsigned char>* cur = record.find(R_MAC);
  // The sizes must be compared first, because std::equal reads as many bytes from want as cur has.
  if (cur && cur->size() == want->size() && std::equal(cur->begin(), cur->end(), want->begin())) return false;
  zl::message f;
  f.set(MAC, *want);
  writeQueued(*bridge_->portsMod()->ifaces(), who, bridge_->wanPort(), f);
  return true;
}

}  // namespace brisconf
