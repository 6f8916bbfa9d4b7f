/*
 * Ties together three tables: the server on the LAN interface, the network entry for the LAN
 * subnet and the address pool. read() looks up one object in each and stores the ids along with
 * the LAN address, mask and interface it saw. apply() writes network, pool and server in that
 * order, because the server entry needs the pool's id, and it uses the stored values to find out
 * what has moved since. Addresses stay in network order except where they are compared or computed
 * as numbers.
 */
#include "services/brisconf/mods/dhcp_server_mod.h"

#include <arpa/inet.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/ipv4.h"

namespace brisconf {

namespace {
const zl::bool_id ON(6);
const zl::be32_id FIRST(12), LAST(13), REQ_ADDR(5), REQ_MASK(11);
const zl::u32_id S_IFACE(7), S_POOL(8);
const zl::be32_id N_NET(1), N_MASK(2), N_MASK2(9);
const zl::be32_array_id N_GATEWAYS(3), N_DNS(4), P_RANGES(11);
const zl::string_id P_NAME(10);
const char* kPoolName = "dhcp";
const uint32_t CMD_FIND_BY_NAME = 4;
}  // namespace

DhcpServerMod::DhcpServerMod(SetupMode* owner, BridgeMod* bridge, LanAddressMod* lan, ObjMap* servers,
                             ObjMap* networks, ObjMap* pools)
    : Mod(owner, bridge, lan), bridge_(bridge), lan_(lan), servers_(servers), networks_(networks), pools_(pools) {
  watch(servers);
  watch(networks);
  watch(pools);
}

bool DhcpServerMod::validate(const zl::message& req, zl::message& error) {
  uint32_t first = ntohl(req.get(FIRST, 0u)), last = ntohl(req.get(LAST, 0u));
  if (!first && !last) return true;
  // An address or mask in the same request wins over the current one, so a request that changes
  // both LAN and pool is checked against the new network.
  uint32_t a = ntohl(req.get(REQ_ADDR, lan_->address())), m = ntohl(req.get(REQ_MASK, lan_->netmask()));
  for (uint32_t end : {first, last})
    if (end && (!unicastAddress(end) || !hostOf(a, m, end))) {
      error = zl::errorMsg(ERR_INVALID, "DHCP pool must lie inside the LAN network");
      return false;
    }
  if (first && last && first > last) {
    error = zl::errorMsg(ERR_INVALID, "DHCP pool must not end before it starts");
    return false;
  }
  return true;
}

void DhcpServerMod::read(zl::message& record) {
  iface_ = bridge_->lanInterface();
  addr_ = lan_->address();
  mask_ = lan_->netmask();
  server_ = network_ = pool_ = BridgeMod::NONE;
  bool enabled = false;
  // The loop does not stop at a match, so with several servers on the interface the last one
  // counts.
  for (const auto& e : servers_->objects())
    if (e.second.get(S_IFACE, BridgeMod::NONE) == iface_) {
      server_ = e.first;
      enabled = !e.second.get(STD_DISABLED, false);
      pool_ = e.second.get(S_POOL, BridgeMod::NONE);
    }
  const zl::message* net = nullptr;
  for (const auto& e : networks_->objects())
    if (e.second.get(N_NET, 1u) == (addr_ & mask_) && e.second.get(N_MASK, 1u) == mask_) {
      network_ = e.first;
      net = &e.second;
    }
  // A server without a network entry for the LAN subnet is reported as off.
  if (!net) enabled = false;
  // A second mask that is absent or 0 is accepted; one that differs from the LAN mask makes the
  // server count as off.
  if (net && net->get(N_MASK2, 0u) != 0 && net->get(N_MASK2, 0u) != mask_) enabled = false;
  if (pool_ == BridgeMod::NONE) {
    // A pool service that timed out is not asked again in this load; the
    // pool id stays unknown and the next apply adds a pool.
    zl::message q;
    q.set(P_NAME, kPoolName);
    zl::message reply = pools_->command(CMD_FIND_BY_NAME, q);
    if (!zl::isError(reply)) pool_ = reply.get(STD_ID, uint32_t(BridgeMod::NONE));
  }
  uint32_t first = 0, last = 0;
  if (const zl::message* p = pools_->find(pool_))
    if (const vector<uint32_t>* r = p->find(P_RANGES))
      if (r->size() >= 2) {
        first = (*r)[0];
        last = (*r)[1];
      }
  record.set(ON, enabled);
  record.set(FIRST, first);
  record.set(LAST, last);
}

bool DhcpServerMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  bool on = next.get(ON, false), was = record.get(ON, false);
  uint32_t a = lan_->address(), m = lan_->netmask();
  bool wrote = false;
  // A changed LAN address or mask also forces a write while the server is on, since the entry
  // holds the subnet and the router address.
  if (on != was || (on && (a != addr_ || m != mask_))) {
    zl::message n;
    n.set(N_NET, a & m);
    n.set(N_MASK, m);
    n.set(N_MASK2, m);
    n.set(N_GATEWAYS, vector<uint32_t>{a});
    n.set(N_DNS, vector<uint32_t>{a});
    // If no id comes back, the earlier one is kept.
    uint32_t got = writeQueued(*networks_, who, network_, n);
    if (got != BridgeMod::NONE) network_ = got;
    wrote = true;
  }
  uint32_t oldPool = pool_;
  if (on) {
    uint32_t first = next.get(FIRST, 0u), last = next.get(LAST, 0u);
    PoolRange dflt;
    // The default range is computed in host order and converted back below. Without a LAN address
    // there is no default, and an end of 0 then prevents the pool write.
    bool room = a != 0 && defaultPool(ntohl(a), ntohl(m), dflt);
    if (!first && room) first = htonl(dflt.first);
    if (!last && room) last = htonl(dflt.last);
    bool same = pools_->find(pool_) && first == record.get(FIRST, 0u) && last == record.get(LAST, 0u);
    if (!same && first && last) {
      zl::message p;
      p.set(P_NAME, kPoolName);
      p.set(P_RANGES, vector<uint32_t>{first, last});
      // An id that is no longer in the table is dropped, so that a new pool is added instead of a
      // write to a missing one.
      uint32_t got = writeQueued(*pools_, who, pools_->find(pool_) ? pool_ : BridgeMod::NONE, p);
      if (got != BridgeMod::NONE) pool_ = got;
      wrote = true;
    }
  }
  uint32_t lan = bridge_->lanInterface();
  if (on == was && !on) return wrote;
  // A running server is rewritten when its pool got another id or the LAN interface changed; a new
  // range in the same pool needs no server write.
  if (on == was && on && pool_ == oldPool && lan == iface_) return wrote;
  zl::message s;
  s.set(STD_DISABLED, !on);
  s.set(S_IFACE, lan);
  s.set(S_POOL, pool_);
  writeQueued(*servers_, who, server_, s);
  return true;
}

}  // namespace brisconf
