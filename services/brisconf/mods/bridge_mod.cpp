/*
 * Works out the WAN port, the LAN ports and the bridge from the mirrored tables, and turns a
 * changed record into bridge and bridge-port writes. read rebuilds the cached state and fills the
 * record; apply compares a requested record with that cache, so it relies on an earlier read.
 * Subclasses decide which port is the WAN.
 */
#include "services/brisconf/mods/bridge_mod.h"

#include <stdio.h>

#include <algorithm>

#include "platform/qmsg/keys.h"

namespace brisconf {

namespace {
const zl::u32_id BP_IFACE(3), BP_BRIDGE(4), IF_TYPE(0x10001), IF_100(100), IF_FLAGS(65539), MODE(1), ALT(35);
const zl::bool_id ALL_MEMBERS(28), HAS_ALT(36);
const zl::raw_id MAC(1001), LAN_MAC(21);

bool contains(const vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }
}  // namespace

BridgeMod::BridgeMod(SetupMode* owner, PortsMod* ports, ObjMap* bridgePorts)
    : Mod(owner, ports), ports_(ports), bridgePorts_(bridgePorts) {
  // read depends on both tables: membership comes from the bridge ports, while link flags, MAC and
  // the bridge's own disabled state come from the interfaces.
  watch(bridgePorts);
  watch(ports->ifaces());
}

// By default a request cannot move the WAN port, so both messages are ignored.
uint32_t BridgeMod::applyWan(const zl::message&, const zl::message&) const { return readWan(); }
vector<uint32_t> BridgeMod::candidates() const { return ports_->portList(); }
void BridgeMod::readExtra(zl::message&) {}

uint32_t BridgeMod::lanInterface() const {
  if (state_ == ROUTED) return bridgeId_;
  return lans_.empty() ? NONE : lans_[0];
}

// A disabled entry counts as no membership, and *bridge is left untouched when the result is
// false.
bool BridgeMod::member(uint32_t port, uint32_t* bridge) const {
  auto it = portMap_.find(port);
  if (it == portMap_.end()) return false;
  const zl::message* o = bridgePorts_->find(it->second);
  if (!o || o->get(STD_DISABLED, false)) return false;
  if (bridge) *bridge = o->get(BP_BRIDGE, NONE);
  return true;
}

bool BridgeMod::linkUp(uint32_t port) const {
  const zl::message* o = ports_->ifaces()->find(port);
  return o && (o->get(IF_FLAGS, 0u) & 0x100);
}

// The map must be filled before readWan, because the alternate-WAN choice calls member. Dynamic
// entries are left out, so apply never rewrites or removes them.
void BridgeMod::read(zl::message& record) {
  state_ = NO_BRIDGE;
  bridgeId_ = NONE;
  portMap_.clear();
  for (const auto& e : bridgePorts_->objects())
    if (!e.second.get(STD_DYNAMIC, false)) portMap_[e.second.get(BP_IFACE, NONE)] = e.first;
  wan_ = readWan();
  lans_.clear();
  for (uint32_t p : candidates())
    if (p != wan_) lans_.push_back(p);
  unbridged_ = lans_;
  uint32_t bridge = NONE;
  if (member(wan_, &bridge)) {
    state_ = BRIDGED;
    bridgeId_ = bridge;
  } else {
    for (uint32_t p : lans_) {
      if (!member(p, &bridge)) continue;
      // The first LAN member fixes the bridge and members of another one stay unbridged. With port
      // 3 in bridge 10 and port 4 in bridge 11, the result is bridge 10, port 4 unbridged and
      // field 28 false.
      if (bridgeId_ == NONE) bridgeId_ = bridge;
      if (bridge != bridgeId_) continue;
      state_ = ROUTED;
      unbridged_.erase(std::remove(unbridged_.begin(), unbridged_.end(), p), unbridged_.end());
    }
  }
  if (bridgeId_ != NONE && state_ != NO_BRIDGE) {
    const zl::message* b = ports_->ifaces()->find(bridgeId_);
    // bridgeId_ is kept although the state drops, so apply can enable this same bridge again.
    if (!b || b->get(STD_DISABLED, false)) state_ = NO_BRIDGE;
  }
  // With no LAN ports this stays true.
  bool all = true;
  for (uint32_t p : lans_) {
    uint32_t in = NONE;
    all = all && member(p, &in) && in == bridgeId_;
  }
  record.set(ALL_MEMBERS, all);
  record.set(MODE, state_ == BRIDGED ? 2u : 1u);
  if (!lans_.empty())
    if (const zl::message* first = ports_->ifaces()->find(lans_[0]))
      if (const vector<unsigned char>* mac = first->find(MAC)) record.set(LAN_MAC, *mac);
  readExtra(record);
}

bool BridgeMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  uint32_t wan = applyWan(record, next);
  vector<uint32_t> lans;
  for (uint32_t p : candidates())
    if (p != wan) lans.push_back(p);
  printf("BridgeMod::apply wan=%d lans=%zu bridgeID=%d\n", int(wan), lans.size(), int(bridgeId_));
  fflush(stdout);
  bool wasBridged = record.get(MODE, 1u) == 2;
  bool bridged = next.get(MODE, 1u) == 2;
  // Switching to bridged mode forces every LAN port into the bridge, whatever field 28 of the
  // request says.
  bool all;
  if (record.get(STD_DISABLED, false) && bridged)
    all = true;
  else if (!wasBridged && bridged)
    all = true;
  else
    all = next.get(ALL_MEMBERS, false);
  if (wasBridged == bridged && all == record.get(ALL_MEMBERS, false) &&
      lans.size() == lans_.size() && std::equal(lans.begin(), lans.end(), lans_.begin()))
    return false;

  // If the WAN moves from port 1 to port 5 while the LAN ports were 2, 3 and 5, the new ones are
  // 1, 2 and 3: port 1 is missing, and port 5 is not leaving because the WAN step below handles
  // it.
  vector<uint32_t> missing;
  for (uint32_t p : lans)
    if (!contains(lans_, p)) missing.push_back(p);
  // Without an earlier bridge no port can be a member yet, so all must join.
  if (!missing.empty() && bridgeId_ == NONE) missing = lans;
  vector<uint32_t> leaving;
  for (uint32_t p : lans_)
    if (!contains(lans, p) && p != wan) leaving.push_back(p);

  ObjMap& ifaces = *ports_->ifaces();
  uint32_t bridge = bridgeId_;
  if (all || bridged || !missing.empty()) {
    zl::message b;
    b.set(STD_DISABLED, false);
    b.set(IF_TYPE, 12u);
    b.set(IF_100, 2u);
    bridge = writeQueued(ifaces, who, bridge, b);
    if (bridge == NONE) return true;  // the network service refused the bridge
  } else if (bridge != NONE && lans.size() == 1) {
    // read then finds the bridge disabled, and lanInterface falls back to the single LAN port.
    zl::message off;
    off.set(STD_DISABLED, true);
    writeQueued(ifaces, who, bridge, off);
  }
  auto port = [&](uint32_t iface, bool disabled) {
    if (iface == NONE) return;
    auto it = portMap_.find(iface);
    zl::message f;
    f.set(STD_DISABLED, disabled);
    f.set(BP_IFACE, iface);
    f.set(BP_BRIDGE, bridge);
    writeQueued(*bridgePorts_, who, it == portMap_.end() ? NONE : it->second, f);
  };
  // When routing, an existing WAN entry is disabled, not removed, and none is created; bridged
  // mode enables or adds it.
  if (wan != NONE && (portMap_.count(wan) || bridged)) port(wan, !bridged);
  for (uint32_t p : all ? lans : missing) port(p, false);
  for (uint32_t p : leaving) {
    auto it = portMap_.find(p);
    if (it != portMap_.end()) bridgePorts_->removeObject(who, it->second, this);
  }
  return true;
}

// The first port wins if it is linked and outside a bridge, or if the alternate is a bridge
// member. Otherwise a linked alternate wins, and with no link there the alternate is still chosen
// when the first port is a member.
uint32_t AltWanBridgeMod::readWan() const {
  uint32_t first = ports_->firstPort(), alt = ports_->alternateWan();
  if (alt == NONE) return first;
  if (!member(first, nullptr) && linkUp(first)) return first;
  if (member(alt, nullptr)) return first;
  if (linkUp(alt)) return alt;
  if (member(first, nullptr)) return alt;
  return first;
}

// A request without field 35 keeps the recorded choice, and asking for an alternate that does not
// exist yields the first port.
uint32_t AltWanBridgeMod::applyWan(const zl::message& record, const zl::message& next) const {
  uint32_t want = next.get(ALT, record.get(ALT, 0u));
  uint32_t alt = ports_->alternateWan();
  return want != 0 && alt != NONE ? alt : ports_->firstPort();
}

void AltWanBridgeMod::readExtra(zl::message& record) {
  record.set(HAS_ALT, ports_->alternateWan() != NONE);
  // The NONE test keeps a missing WAN port from matching a missing alternate.
  record.set(ALT, wanPort() != NONE && wanPort() == ports_->alternateWan() ? 1u : 0u);
}

}  // namespace brisconf
