#include "services/discovery/neighbours.h"

#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"

namespace {

bool zeroMac(const MacAddr& m) {
  for (unsigned char c : m.b)
    if (c) return false;
  return true;
}

bool zeroIp6(const IPAddr6& a) {
  for (unsigned char c : a.b)
    if (c) return false;
  return true;
}

// True when `t` is `now` or lies before it (jiffies wrap at 2^32).
bool reached(uint32_t t, uint32_t now) { return int32_t(t - now) <= 0; }

}  // namespace

void Neighbour::save(zl::message& msg, unsigned) const {
  if (ipv4) msg.set(zl::be32_id(1), ipv4);
  msg.set(zl::u32_id(3), (zl::getJiffies() - lastSeen) / 100);
  msg.set(zl::u32_id(4), ifindex);
  msg.set(zl::u32_array_id(19), vector<uint32_t>{ifindex});
  msg.set(zl::u32_id(5), 0u);
  msg.set(zl::u32_id(9), 1500u);
  msg.set(zl::string_id(6), identity);
  if (!zeroMac(mac)) msg.set(zl::raw_id(2), vector<unsigned char>(mac.b, mac.b + 6));
  msg.set(zl::string_id(7), version);
  msg.set(zl::string_id(8), platform);
  if (ipv6Known) msg.set(zl::bool_id(13), true);
  if (!zeroIp6(ipv6)) msg.set(zl::addr6_id(14), ipv6);
  if (!ifName.empty()) msg.set(zl::string_id(15), ifName);
  msg.set(zl::u32_id(17), caps);
  msg.set(zl::u32_id(18), caps ? enabledCaps : 0u);
  if (!sysDescr.empty()) msg.set(zl::string_id(16), sysDescr);
  msg.set(zl::u32_id(22), discoveredBy);
}

NeighbourTable::NeighbourTable(unsigned perInterfaceLimit)
    : zl::ASecMap(nullptr, 1, 0xFFFFFFFD), limit_(perInterfaceLimit) {}

Neighbour* NeighbourTable::lookup(uint32_t ifindex, const MacAddr& mac) const {
  for (Entry* e = first(); e; e = next(e)) {
    Neighbour* n = static_cast<Neighbour*>(e);
    if (n->ifindex == ifindex && n->mac == mac) return n;
  }
  return nullptr;
}

Neighbour* NeighbourTable::obtain(uint32_t ifindex, const MacAddr& mac) {
  if (Neighbour* n = lookup(ifindex, mac)) return n;
  unsigned onIf = 0;
  for (Entry* e = first(); e; e = next(e))
    if (static_cast<Neighbour*>(e)->ifindex == ifindex) onIf++;
  if (onIf >= limit_) return nullptr;
  Neighbour* n = new Neighbour;
  n->ifindex = ifindex;
  n->mac = mac;
  if (!add(n, false)) {
    delete n;
    return nullptr;
  }
  return n;
}

void NeighbourTable::learnLldp(uint32_t ifindex, const MacAddr& src, const LldpNeighbour& l, uint32_t now) {
  Neighbour* n = obtain(ifindex, src);
  if (!n) return;
  n->ipv4 = l.ipv4;
  n->ipv6 = l.ipv6;
  if (l.ipv6Known) n->ipv6Known = true;
  n->identity = l.identity;
  n->ifName = l.ifName;
  n->sysDescr = l.sysDescr;
  n->caps = l.caps;
  n->enabledCaps = l.enabledCaps;
  n->discoveredBy |= 2;
  n->lastSeen = now;
  n->expiry = now + uint32_t(l.ttl) * 100;
}

void NeighbourTable::learnCdp(uint32_t ifindex, const CdpNeighbour& c, uint32_t now) {
  Neighbour* n = obtain(ifindex, c.src);
  if (!n) return;
  n->ipv4 = c.ipv4;
  n->identity = c.identity;
  n->version = c.version;
  n->platform = c.platform;
  n->ifName = c.portId;
  n->discoveredBy |= 1;
  n->lastSeen = now;
  n->expiry = now + uint32_t(c.ttl) * 100;
}

unsigned NeighbourTable::expire(uint32_t now) {
  unsigned gone = 0;
  Entry* e = first();
  while (e) {
    Entry* after = next(e);
    if (reached(static_cast<Neighbour*>(e)->expiry, now)) {
      remove(e);
      gone++;
    }
    e = after;
  }
  return gone;
}
