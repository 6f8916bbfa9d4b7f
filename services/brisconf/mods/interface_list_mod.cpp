/*
 * Finds or creates the WAN and LAN lists and corrects their members. read looks for the lists by
 * name and otherwise derives them from the list bits on the interfaces. apply works out which
 * interfaces each list must hold and which it must not, then calls sync for WAN and for LAN. sync
 * stores the id of a list it creates in wan_ or lan_, where the accessors find it.
 */
#include "services/brisconf/mods/interface_list_mod.h"

#include <algorithm>

#include "platform/qmsg/keys.h"

namespace brisconf {

namespace {
const zl::u32_array_id LIST_BITS(65596);
const zl::u32_id M_IFACE(1), M_LIST(2);
const uint32_t FIRST_LIST = 0x2000000;

bool contains(const vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }
// Words beyond the end of the array read as 0, so arrays of different lengths can be compared.
bool bitOf(const vector<uint32_t>& bits, uint32_t n) { return n / 32 < bits.size() && ((bits[n / 32] >> (n % 32)) & 1); }
}  // namespace

InterfaceListMod::InterfaceListMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, ObjMap* lists,
                                   ObjMap* members)
    : Mod(owner, bridge, pppoe), bridge_(bridge), pppoe_(pppoe), lists_(lists), members_(members) {
  watch(lists);
  watch(members);
  watch(bridge->portsMod()->ifaces());
}

void InterfaceListMod::read(zl::message&) {
  wan_ = lan_ = BridgeMod::NONE;
  vector<uint32_t> builtIn;
  for (const auto& e : lists_->objects()) {
    if (e.second.get(STD_DEFAULT, false)) {
      if (e.first < FIRST_LIST) continue;
      // A list's bit number is its id minus FIRST_LIST: id 0x2000025 gives n = 37, which is bit 5
      // of word 1.
      uint32_t n = e.first - FIRST_LIST;
      if (builtIn.size() <= n / 32) builtIn.resize(n / 32 + 1, 0);
      builtIn[n / 32] |= 1u << (n % 32);
      continue;
    }
    string name = e.second.get(STD_NAME, string());
    if (name == "WAN") wan_ = e.first;
    if (name == "LAN") lan_ = e.first;
  }
  const ObjMap& ifaces = *bridge_->portsMod()->ifaces();
  auto bitsOf = [&](uint32_t id) {
    const zl::message* o = ifaces.find(id);
    return o ? o->get(LIST_BITS, vector<uint32_t>()) : vector<uint32_t>();
  };
  vector<uint32_t> wanBits = bitsOf(pppoe_->wanInterface()), lanBits;
  // Here the LAN ports themselves make up the LAN, so only bits that all of them share can mark a
  // LAN list.
  if (bridge_->bridged() || bridge_->bridgeId() == BridgeMod::NONE) {
    bool first = true;
    for (uint32_t p : bridge_->lanPorts()) {
      vector<uint32_t> b = bitsOf(p);
      if (first) {
        lanBits = b;
        first = false;
        continue;
      }
      // A shorter array means its missing words are 0; cutting lanBits first also keeps b[i] in
      // range.
      if (b.size() < lanBits.size()) lanBits.resize(b.size());
      for (size_t i = 0; i < lanBits.size(); ++i) lanBits[i] &= b[i];
    }
  } else {
    lanBits = bitsOf(bridge_->bridgeId());
  }
  // Picks the lowest bit set on this side that is neither built-in nor set on the other side. With
  // mine 1011, builtIn 0001 and other 0010 (binary), bit 3 remains and the result is 0x2000003.
  auto derive = [&](const vector<uint32_t>& mine, const vector<uint32_t>& other) {
    for (uint32_t n = 0; n < mine.size() * 32; ++n)
      if (bitOf(mine, n) && !bitOf(builtIn, n) && !bitOf(other, n)) return FIRST_LIST + n;
    return uint32_t(BridgeMod::NONE);
  };
  if (wan_ == BridgeMod::NONE) wan_ = derive(wanBits, lanBits);
  if (lan_ == BridgeMod::NONE) lan_ = derive(lanBits, wanBits);
}

// Members that are neither wanted nor stale stay, so entries added by others survive. Returns
// whether anything was queued.
bool InterfaceListMod::sync(const RequestIdentity& who, const char* name, uint32_t& list,
                            const vector<uint32_t>& wanted, const vector<uint32_t>& stale) {
  bool changed = false;
  if (list == BridgeMod::NONE) {
    zl::message l;
    l.set(STD_NAME, name);
    list = writeQueued(*lists_, who, BridgeMod::NONE, l);
    // Without a list id there is nothing the members could refer to.
    if (list == BridgeMod::NONE) return false;
    changed = true;
  }
  // Starts with every wanted interface; the loop strikes out those already in the list, which
  // avoids duplicate members.
  vector<uint32_t> toAdd = wanted;
  vector<uint32_t> drop;
  for (const auto& e : members_->objects()) {
    if (e.second.get(M_LIST, BridgeMod::NONE) != list) continue;
    uint32_t iface = e.second.get(M_IFACE, BridgeMod::NONE);
    if (contains(wanted, iface)) toAdd.erase(std::remove(toAdd.begin(), toAdd.end(), iface), toAdd.end());
    if (contains(stale, iface)) drop.push_back(e.first);
  }
  for (uint32_t iface : toAdd) {
    // There may be no WAN interface at the moment.
    if (iface == BridgeMod::NONE) continue;
    zl::message m;
    m.set(M_LIST, list);
    m.set(M_IFACE, iface);
    writeQueued(*members_, who, BridgeMod::NONE, m);
    changed = true;
  }
  for (uint32_t id : drop) {
    members_->removeObject(who, id, this);
    changed = true;
  }
  return changed;
}

// With WAN 1, LAN ports 2 and 3 and bridge 7, routed mode puts 1 in WAN and 7 in LAN, and drops 1,
// 2 and 3 from LAN. Bridged mode puts 2 and 3 in LAN and drops 1 and 7.
bool InterfaceListMod::apply(const RequestIdentity& who, const zl::message&, const zl::message&) {
  uint32_t wanIf = pppoe_->wanInterface(), bridge = bridge_->bridgeId();
  vector<uint32_t> lans = bridge_->lanPorts();
  vector<uint32_t> stale = lans;
  stale.push_back(bridge);
  bool changed = sync(who, "WAN", wan_, vector<uint32_t>{wanIf}, stale);
  vector<uint32_t> wanted;
  if (bridge_->bridged()) {
    wanted = lans;
    stale = vector<uint32_t>{wanIf, bridge};
  } else if (bridge == BridgeMod::NONE) {
    wanted = lans;
    stale = vector<uint32_t>{wanIf};
  } else {
    wanted = vector<uint32_t>{bridge};
    stale = vector<uint32_t>{wanIf};
    for (uint32_t p : lans) stale.push_back(p);
  }
  // sync stands first so that it runs even when the WAN list has already changed.
  changed = sync(who, "LAN", lan_, wanted, stale) || changed;
  return changed;
}

}  // namespace brisconf
