/*
 * Keeps one static default route in step with the record. read() scans the route table and
 * remembers an enabled default route that has a gateway, or else a disabled one that can be
 * reused. apply() depends on those two ids: they decide whether a write is needed and which object
 * receives it.
 */
#include "services/brisconf/mods/default_route_mod.h"

#include <arpa/inet.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/ipv4.h"

namespace brisconf {

namespace {
const zl::be32_id GATEWAY(4), BRIDGED_GATEWAY(102), ADDR(0xfeff20);
const zl::u32_id PREFIX(0xfeff25);
const zl::message_id DST(261), VIA(269);

// The route's destination is 0.0.0.0/0.
bool toDefault(const zl::message& route) {
  const zl::message* dst = route.find(DST);
  return dst && dst->get(ADDR, 1u) == 0 && dst->get(PREFIX, 1u) == 0;
}
}  // namespace

DefaultRouteMod::DefaultRouteMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, DhcpClientMod* dhcp,
                                 ObjMap* routes)
    : Mod(owner, dhcp), bridge_(bridge), pppoe_(pppoe), dhcp_(dhcp), routes_(routes) {
  addDependentOf(bridge);
  addDependentOf(pppoe);
  watch(routes);
}

bool DefaultRouteMod::validate(const zl::message& req, zl::message& error) {
  for (zl::be32_id f : {GATEWAY, BRIDGED_GATEWAY}) {
    // The fields are in network order while the unicast check takes host order. A missing gateway
    // reads as 0 and passes, since 0 means no route.
    uint32_t g = ntohl(req.get(f, 0u));
    if (g != 0 && !unicastAddress(g)) {
      error = zl::errorMsg(ERR_INVALID, "gateway must be a unicast address");
      return false;
    }
  }
  return true;
}

void DefaultRouteMod::read(zl::message& record) {
  own_ = spare_ = BridgeMod::NONE;
  for (const auto& e : routes_->objects()) {
    const zl::message& r = e.second;
    if (!toDefault(r)) continue;  // another destination is never ours
    if (r.get(STD_DISABLED, false)) {
      if (spare_ == BridgeMod::NONE && toDefault(r)) spare_ = e.first;
      continue;
    }
    const zl::message* via = r.find(VIA);
    uint32_t gw = via ? via->get(ADDR, 0u) : 0;
    // An enabled default route without a gateway address is passed over and is neither own_ nor
    // spare_.
    if (gw == 0) continue;
    own_ = e.first;
    record.set(BRIDGED_GATEWAY, gw);
    record.set(GATEWAY, gw);
    return;
  }
}

bool DefaultRouteMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  zl::be32_id field = bridge_->bridged() ? BRIDGED_GATEWAY : GATEWAY;
  uint32_t gw = next.get(field, 0u);
  bool on = !pppoe_->isUsable() && !dhcp_->isUsable() && gw != 0;
  // With own_ unset there is nothing to switch off; a spare route is disabled already.
  if (!on && own_ == BridgeMod::NONE) return false;
  if (on && own_ != BridgeMod::NONE && record.get(field, 0u) == gw) return false;
  zl::message f;
  f.set(STD_DISABLED, !on);
  zl::message dst;
  dst.set(ADDR, 0u);
  dst.set(PREFIX, 0u);
  f.set(DST, dst);
  if (on) {
    zl::message via;
    via.set(ADDR, gw);
    f.set(VIA, via);
  }
  writeQueued(*routes_, who, own_ != BridgeMod::NONE ? own_ : spare_, f);
  return true;
}

}  // namespace brisconf
