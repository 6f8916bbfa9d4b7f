/*
 * Maps one record switch to a service setting plus a WAN and a LAN entry. read remembers the two
 * interfaces and the entries that name them; apply uses this to notice a moved interface and to
 * rewrite those same entries.
 */
#include "services/brisconf/mods/interface_pair_mod.h"

#include "platform/qmsg/keys.h"

namespace brisconf {

namespace {
const zl::bool_id R_ON(30), S_ON(1);
const zl::u32_id E_IFACE(1), E_SIDE(2);
}  // namespace

InterfacePairMod::InterfacePairMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, ObjHolder* settings,
                                   ObjMap* entries)
    : Mod(owner, bridge, pppoe), bridge_(bridge), pppoe_(pppoe), settings_(settings), entries_(entries) {
  watch(settings);
  watch(entries);
}

void InterfacePairMod::read(zl::message& record) {
  wanIf_ = pppoe_->wanInterface();
  lanIf_ = bridge_->lanInterface();
  wanEntry_ = lanEntry_ = BridgeMod::NONE;
  bool wanOn = false, lanOn = false;
  for (const auto& e : entries_->objects()) {
    uint32_t iface = e.second.get(E_IFACE, BridgeMod::NONE), side = e.second.get(E_SIDE, 0u);
    bool on = !e.second.get(STD_DISABLED, false);
    if (side == 1 && iface == wanIf_) {
      wanEntry_ = e.first;
      wanOn = on;
    } else if (side != 1 && iface == lanIf_) {
      lanEntry_ = e.first;
      lanOn = on;
    }
  }
  record.set(R_ON, settings_->object().get(S_ON, false) && wanEntry_ != BridgeMod::NONE &&
                       lanEntry_ != BridgeMod::NONE && wanOn && lanOn);
}

bool InterfacePairMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  bool cur = record.get(R_ON, false), on = next.get(R_ON, cur);
  uint32_t wan = pppoe_->wanInterface(), lan = bridge_->lanInterface();
  // While on, a changed interface also needs a write: if WAN moves from 3 to 8, the entry found
  // for 3 is pointed at 8.
  if (on == cur && (!on || (wan == wanIf_ && lan == lanIf_))) return false;
  zl::message s;
  s.set(S_ON, on);
  settings_->postSet(who, s, this);
  // Switching off posts the setting alone and leaves both entries as they are.
  if (on) {
    zl::message l;
    l.set(STD_DISABLED, false);
    l.set(E_IFACE, lan);
    l.set(E_SIDE, 2u);
    writeQueued(*entries_, who, lanEntry_, l);
    zl::message w;
    w.set(STD_DISABLED, false);
    w.set(E_IFACE, wan);
    w.set(E_SIDE, 1u);
    writeQueued(*entries_, who, wanEntry_, w);
  }
  return true;
}

}  // namespace brisconf
