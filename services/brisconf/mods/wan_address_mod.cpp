/*
 * Keeps one row of the address table in step with the requested static WAN address. read() picks
 * the first row on the WAN interface and caches its id, address and flags, and apply() decides
 * from that cache, so it needs a read() of the current tables before it. Depending on the uplink
 * and bridge state, apply() removes, disables, rewrites or creates the row, and it returns true
 * when it has changed the table.
 */
#include "services/brisconf/mods/wan_address_mod.h"

#include <arpa/inet.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/ipv4.h"

namespace brisconf {

namespace {
const zl::be32_id ADDR(1), MASK(3), R_ADDR(3), R_MASK(10);
const zl::u32_id A_IFACE(10);
}  // namespace

WanAddressMod::WanAddressMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, PppoeMod* pppoe,
                             DhcpClientMod* dhcp, ObjMap* addresses)
    : Mod(owner, dhcp), ports_(ports), bridge_(bridge), pppoe_(pppoe), dhcp_(dhcp), addresses_(addresses) {
  // A dependent of all four bases.
  addDependentOf(ports);
  addDependentOf(bridge);
  addDependentOf(pppoe);
  watch(addresses);
}

bool WanAddressMod::validate(const zl::message& req, zl::message& error) {
  // The record holds network byte order, so the value is converted before it is tested. Address 0
  // passes, because it stands for having no static address.
  uint32_t a = ntohl(req.get(R_ADDR, 0u));
  if (a != 0 && !unicastAddress(a)) {
    error = zl::errorMsg(ERR_INVALID, "WAN address must be a unicast address");
    return false;
  }
  if (!contiguousMask(ntohl(req.get(R_MASK, 0u)))) {
    error = zl::errorMsg(ERR_INVALID, "WAN netmask must be contiguous");
    return false;
  }
  return true;
}

void WanAddressMod::read(zl::message& record) {
  uint32_t iface = dhcp_->wanInterface();
  own_ = BridgeMod::NONE;
  addr_ = mask_ = 0;
  on_ = dynamic_ = false;
  for (const auto& e : addresses_->objects()) {
    if (e.second.get(A_IFACE, BridgeMod::NONE) != iface) continue;
    own_ = e.first;
    iface_ = iface;
    on_ = !e.second.get(STD_DISABLED, false);
    dynamic_ = e.second.get(STD_DYNAMIC, false);
    // A disabled row is still remembered in own_, but its address stays 0. The record then shows
    // no address, and apply() rewrites the row to enable it.
    if (on_) {
      addr_ = e.second.get(ADDR, 0u);
      mask_ = e.second.get(MASK, 0u);
    }
    break;
  }
  if (addr_ != 0) {
    record.set(R_ADDR, addr_);
    record.set(R_MASK, mask_);
  }
}

bool WanAddressMod::removeOwn(const RequestIdentity& who) {
  if (own_ == BridgeMod::NONE || dynamic_) return false;
  addresses_->removeObject(who, own_, this);
  return true;
}

bool WanAddressMod::apply(const RequestIdentity& who, const zl::message&, const zl::message& next) {
  // These cases are tested before the request is read, so a static address in the request has no
  // effect while one of them holds.
  if (pppoe_->isUsable() || dhcp_->isUsable() ||
      (ports_->type58() != BridgeMod::NONE && ports_->type58() == bridge_->wanPort()))
    return removeOwn(who);
  uint32_t addr = next.get(R_ADDR, 0u), mask = next.get(R_MASK, 0u);
  if (addr == 0) return removeOwn(who);
  // Bridged mode only disables the row, which keeps its address in the table. A request for
  // address 0 has already returned above and removes the row.
  if (bridge_->bridged()) {
    if (own_ == BridgeMod::NONE || !on_) return false;
    zl::message off;
    off.set(STD_DISABLED, true);
    writeQueued(*addresses_, who, own_, off);
    return true;
  }
  uint32_t wan = bridge_->wanPort();
  if (on_ && addr == addr_ && mask == mask_ && iface_ == wan) return false;
  uint32_t target = own_;
  // Without a row of its own, the module takes over a non-dynamic row that already holds this
  // address, on whatever interface, and moves it to the WAN port instead of adding a duplicate. If
  // none matches, target stays NONE and a new row is written.
  if (target == BridgeMod::NONE)
    for (const auto& e : addresses_->objects())
      if (!e.second.get(STD_DYNAMIC, false) && e.second.get(ADDR, 0u) == addr) {
        target = e.first;
        break;
      }
  zl::message f;
  f.set(STD_DISABLED, false);
  f.set(ADDR, addr);
  f.set(MASK, mask);
  f.set(A_IFACE, wan);
  writeQueued(*addresses_, who, target, f);
  return true;
}

}  // namespace brisconf
