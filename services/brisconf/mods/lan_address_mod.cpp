/*
 * Keeps one static address object on the LAN interface. read finds the object and shows its
 * address in both the routed and the bridged fields; apply takes the pair that fits the bridge's
 * mode and updates, reuses, creates or disables an object. Addresses and masks stay in network
 * order throughout, except inside validate, which converts them for its checks.
 */
#include "services/brisconf/mods/lan_address_mod.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/ipv4.h"

namespace brisconf {

namespace {
const zl::be32_id ADDR(1), MASK(3), ROUTED_ADDR(5), ROUTED_MASK(11), BRIDGED_ADDR(100), BRIDGED_MASK(101);
const zl::u32_id A_BRIDGE(5), A_IFACE(10);
}  // namespace

LanAddressMod::LanAddressMod(SetupMode* owner, BridgeMod* bridge, Mod* dhcpClient, ObjMap* addresses)
    : Mod(owner, bridge, dhcpClient), bridge_(bridge), dhcpClient_(dhcpClient), addresses_(addresses) {
  watch(addresses);
}

bool LanAddressMod::validate(const zl::message& req, zl::message& error) {
  struct Pair {
    zl::be32_id addr, mask;
  };
  // Both pairs are checked whatever the mode, so a bad value for the other mode is refused too.
  for (Pair p : {Pair{ROUTED_ADDR, ROUTED_MASK}, Pair{BRIDGED_ADDR, BRIDGED_MASK}}) {
    uint32_t a = ntohl(req.get(p.addr, 0u));
    if (a != 0 && !unicastAddress(a)) {
      error = zl::errorMsg(ERR_INVALID, "LAN address must be a unicast address");
      return false;
    }
    if (!contiguousMask(ntohl(req.get(p.mask, 0u)))) {
      error = zl::errorMsg(ERR_INVALID, "LAN netmask must be contiguous");
      return false;
    }
  }
  return true;
}

void LanAddressMod::read(zl::message& record) {
  vector<uint32_t> lanSet = bridge_->lanPorts();
  // In bridged mode the WAN port is part of the LAN, so an address on it counts as well.
  if (bridge_->bridged()) lanSet.push_back(bridge_->wanPort());
  own_ = iface_ = BridgeMod::NONE;
  addr_ = mask_ = 0;
  for (const auto& e : addresses_->objects()) {
    const zl::message& o = e.second;
    if (o.get(STD_DYNAMIC, false)) continue;
    uint32_t iface = o.get(A_IFACE, BridgeMod::NONE);
    // The bridge id is tested against NONE first, because a missing bridge field also reads as
    // NONE and would match.
    bool onBridge = bridge_->bridgeId() != BridgeMod::NONE && o.get(A_BRIDGE, BridgeMod::NONE) == bridge_->bridgeId();
    if (!onBridge && std::find(lanSet.begin(), lanSet.end(), iface) == lanSet.end()) continue;
    // The loop goes on, so with several matches the last in map order is kept.
    own_ = e.first;
    iface_ = iface;
    bool on = !o.get(STD_DISABLED, false);
    // A disabled object reads as address 0, the same value that switches it off in apply.
    addr_ = on ? o.get(ADDR, 0u) : 0;
    mask_ = on ? o.get(MASK, 0u) : 0;
  }
  record.set(BRIDGED_ADDR, addr_);
  record.set(ROUTED_ADDR, addr_);
  record.set(BRIDGED_MASK, mask_);
  record.set(ROUTED_MASK, mask_);
}

bool LanAddressMod::apply(const RequestIdentity& who, const zl::message&, const zl::message& next) {
  uint32_t addr, mask;
  if (bridge_->bridged()) {
    bool client = dhcpClient_ && dhcpClient_->isUsable();
    addr = client ? 0 : next.get(BRIDGED_ADDR, 0u);
    mask = client ? 0 : next.get(BRIDGED_MASK, 0u);
  } else {
    addr = next.get(ROUTED_ADDR, 0u);
    mask = next.get(ROUTED_MASK, 0u);
  }
  uint32_t lan = bridge_->lanInterface();
  // The interface is compared too: the same address must be written again when the LAN moves, say,
  // from interface 4 to 9.
  if (addr == addr_ && mask == mask_ && lan == iface_) return false;
  if (own_ == BridgeMod::NONE && addr == 0) return false;
  zl::message f;
  // For address 0 just the flag is written, so the object keeps its old address and mask.
  f.set(STD_DISABLED, addr == 0);
  if (addr != 0) {
    f.set(ADDR, addr);
    f.set(MASK, mask);
    f.set(A_IFACE, lan);
  }
  uint32_t target = own_;
  // With no object of its own on the LAN, it takes over a static one that already has this
  // address, instead of adding a duplicate.
  if (target == BridgeMod::NONE)
    for (const auto& e : addresses_->objects())
      if (!e.second.get(STD_DYNAMIC, false) && e.second.get(ADDR, 0u) == addr) {
        target = e.first;
        break;
      }
  writeQueued(*addresses_, who, target, f);
  return true;
}

}  // namespace brisconf
