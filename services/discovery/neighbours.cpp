/*
 * Keeps the neighbour records sorted in several pointer arrays at once, so that lookups, listings
 * and paging can use binary search. create() enters a record into all of them and
 * unlinkNeighbour() takes it out again; dropping and ageing both go through the latter and then
 * report the interface through onNeighboursGone. A field that takes part in an order must not
 * change while the record sits in that order, which is why address changes go through rekey().
 * LLDPDU notices are sent live by notifyLldpdu() and replayed from the stored records to a new
 * subscriber.
 */
#include "services/discovery/neighbours.h"

#include <algorithm>
#include <arpa/inet.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"

namespace {

constexpr unsigned POSITION_MAX = 50;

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

int macCmp(const MacAddr& a, const MacAddr& b) { return memcmp(a.b, b.b, 6); }

// Key order: interface, IPv4 (numeric), IPv6, MAC, then id.
bool keyLess(const Neighbour* a, const Neighbour* b) {
  if (a->ifId != b->ifId) return a->ifId < b->ifId;
  uint32_t x = ntohl(a->ipv4), y = ntohl(b->ipv4);
  if (x != y) return x < y;
  if (int c = memcmp(a->ipv6.b, b->ipv6.b, 16)) return c < 0;
  if (int c = macCmp(a->mac, b->mac)) return c < 0;
  // With the id as last resort no two records of the table compare equal, so a binary search lands
  // on the exact record.
  return a->id() < b->id();
}

bool posLess(const Neighbour* a, const Neighbour* b) {
  if (a->ifId != b->ifId) return a->ifId < b->ifId;
  return a->id() < b->id();
}

bool macLess(const Neighbour* a, const Neighbour* b) { return macCmp(a->mac, b->mac) < 0; }

// Requests from the SNMP agent (service 34) list in id order.
bool wantsIdOrder(const zl::message& req) {
  const vector<uint32_t>* from = req.find(SYS_FROM);
  return from && !from->empty() && (*from)[0] == 34;
}

void eraseFrom(vector<Neighbour*>& v, Neighbour* n, bool (*less)(const Neighbour*, const Neighbour*)) {
  // The MAC order has ties, so the search finds the first record with this MAC and the loop walks
  // on to the very pointer.
  Neighbour** at = std::lower_bound(v.begin(), v.end(), n, less);
  while (at != v.end() && *at != n) at++;  // equal MACs sit side by side
  if (at != v.end()) v.erase(at);
}

bool listsInterface(const zl::message& filter, uint32_t ifId) {
  const vector<uint32_t>* ids = filter.find(zl::u32_array_id(19));
  if (!ids) return false;
  for (uint32_t i : *ids)
    if (i == ifId) return true;
  return false;
}

}  // namespace

void Neighbour::save(zl::message& msg, unsigned) const {
  if (ipv4) msg.set(zl::be32_id(1), ipv4);
  // Seconds since the neighbour was last heard, at 100 jiffies a second: 250 jiffies give 2. The
  // unsigned difference stays right when the counter wraps.
  msg.set(zl::u32_id(3), (zl::getJiffies() - lastSeen) / 100);
  msg.set(zl::u32_id(4), ifId);
  msg.set(zl::u32_array_id(19), ifPath.ids());
  msg.set(zl::u32_id(5), uint32_t(unpack));
  msg.set(zl::u32_id(9), agrSize);
  msg.set(zl::string_id(6), data.text(NeighbourData::IDENTITY));
  if (!zeroMac(mac)) msg.set(zl::raw_id(2), vector<unsigned char>(mac.b, mac.b + 6));
  msg.set(zl::string_id(7), data.text(NeighbourData::VERSION));
  msg.set(zl::string_id(8), data.text(NeighbourData::PLATFORM));
  if (!data.empty(NeighbourData::BOARD)) msg.set(zl::string_id(12), data.text(NeighbourData::BOARD));
  if (uptime) msg.set(zl::u32_id(10), uptime);
  if (!data.empty(NeighbourData::SYSTEM_ID)) msg.set(zl::string_id(11), data.text(NeighbourData::SYSTEM_ID));
  // The flag is sent only when known, so a reader can tell false from not reported.
  if (ipv6Known) msg.set(zl::bool_id(13), ipv6Flag);
  if (!zeroIp6(ipv6)) msg.set(zl::addr6_id(14), ipv6);
  if (!data.empty(NeighbourData::IF_NAME)) msg.set(zl::string_id(15), data.text(NeighbourData::IF_NAME));
  msg.set(zl::u32_id(17), caps);
  msg.set(zl::u32_id(18), caps ? enabledCaps : 0u);
  if (!data.empty(NeighbourData::SYS_DESCR)) msg.set(zl::string_id(16), data.text(NeighbourData::SYS_DESCR));
  msg.set(zl::u32_id(22), uint32_t(discoveredBy));
}

NeighbourTable::NeighbourTable() : zl::ASecMap(nullptr, 1, 0xFFFFFFFD) {}

NeighbourTable::~NeighbourTable() {
  // The records leave their entries' lists before the table destroys them.
  for (Neighbour* n : byPos_)
    if (n->entry) n->entry->neighbours.clear();
  for (Neighbour* n : byPos_) n->entry = nullptr;
}

Neighbour* NeighbourTable::lookup(IfaceEntry& e, const MacAddr& mac, uint32_t ipv4, const IPAddr6& ipv6) const {
  if (!zeroMac(mac)) {
    // macLess reads nothing but the MAC, so the probe needs no other field. Among records with the
    // same MAC the earliest arrival is returned, and the IP arguments play no part.
    Neighbour probe;
    probe.mac = mac;
    Neighbour** at = std::lower_bound(e.neighbours.begin(), e.neighbours.end(), &probe, macLess);
    return at != e.neighbours.end() && macCmp((*at)->mac, mac) == 0 ? *at : nullptr;
  }
  // When both addresses are wildcards, the loop returns the interface's first record in MAC order.
  bool anyV4 = ipv4 == 0 || ipv4 == 0xffffffffu, anyV6 = zeroIp6(ipv6);
  for (Neighbour* n : e.neighbours) {
    if (!anyV4 && n->ipv4 != ipv4) continue;
    if (!anyV6 && memcmp(n->ipv6.b, ipv6.b, 16) != 0) continue;
    return n;
  }
  return nullptr;
}

Neighbour* NeighbourTable::create(IfaceEntry& e, const MacAddr& mac, const vector<uint32_t>& ifPath) {
  Neighbour* n = new Neighbour;
  n->entry = &e;
  n->ifId = e.id;
  n->ifPath.assign(ifPath);
  n->mac = mac;
  n->lastSeen = zl::getJiffies();
  // add() comes before the sorted inserts because keyLess and posLess compare the id it gives out.
  // On failure the record is in no list yet, so deleting it is enough.
  if (!add(n, false)) {
    delete n;
    return nullptr;
  }
  // After add: the MAC order keeps records of one MAC in arrival order.
  Neighbour** at = std::upper_bound(e.neighbours.begin(), e.neighbours.end(), n, macLess);
  e.neighbours.insert(at, n);
  keyInsert(n);
  posInsert(n);
  return n;
}

void NeighbourTable::keyInsert(Neighbour* n) {
  byKey_.insert(std::lower_bound(byKey_.begin(), byKey_.end(), n, keyLess), n);
}

void NeighbourTable::keyErase(Neighbour* n) {
  Neighbour** at = std::lower_bound(byKey_.begin(), byKey_.end(), n, keyLess);
  if (at != byKey_.end() && *at == n) byKey_.erase(at);
}

void NeighbourTable::posInsert(Neighbour* n) {
  byPos_.insert(std::lower_bound(byPos_.begin(), byPos_.end(), n, posLess), n);
}

void NeighbourTable::posErase(Neighbour* n) {
  Neighbour** at = std::lower_bound(byPos_.begin(), byPos_.end(), n, posLess);
  if (at != byPos_.end() && *at == n) byPos_.erase(at);
}

void NeighbourTable::rekey(Neighbour* n, uint32_t ipv4, const IPAddr6& ipv6) {
  if (n->ipv4 == ipv4 && memcmp(n->ipv6.b, ipv6.b, 16) == 0) return;
  // The record must leave under its old addresses: keyErase searches by the current fields, and
  // after the assignment it would look in the wrong place and leave a stale pointer behind.
  keyErase(n);
  n->ipv4 = ipv4;
  n->ipv6 = ipv6;
  keyInsert(n);
}

void NeighbourTable::unlinkNeighbour(Neighbour* n) {
  if (n->entry) eraseFrom(n->entry->neighbours, n, macLess);
  n->entry = nullptr;
  // Both erases still read the record's fields and id, so remove() has to come last.
  keyErase(n);
  posErase(n);
  remove(n);
}

void NeighbourTable::dropAll(IfaceEntry& e) {
  // A copy is walked because unlinkNeighbour erases from e.neighbours.
  vector<Neighbour*> all(e.neighbours);
  for (Neighbour* n : all) unlinkNeighbour(n);
  if (onNeighboursGone) onNeighboursGone(e.id);
}

void NeighbourTable::age(IfaceEntry& e, uint32_t now) {
  vector<Neighbour*> gone;
  // The unsigned difference handles a wrapping counter. With now at 1000, an expiry of 990 gives
  // 4294967286 and goes, while 1500 gives 500 and stays. Records are collected first, as unlinking
  // changes the list being walked.
  for (Neighbour* n : e.neighbours)
    if (n->expiry == now || n->expiry - now >= 0x7FFFFFFFu) gone.push_back(n);  // now or before it
  for (Neighbour* n : gone) unlinkNeighbour(n);
  // One call after the whole batch, and none when nothing expired; dropAll() calls it even for an
  // empty interface.
  if (!gone.empty() && onNeighboursGone) onNeighboursGone(e.id);
}

void NeighbourTable::dropOne(IfaceEntry& e, Neighbour* n) {
  unlinkNeighbour(n);
  if (onNeighboursGone) onNeighboursGone(e.id);
}

zl::ASecMap::Entry* NeighbourTable::listFirst(const zl::message& req) {
  if (wantsIdOrder(req)) return first();
  return byKey_.empty() ? nullptr : byKey_[0];
}

zl::ASecMap::Entry* NeighbourTable::listNext(const Entry* e, const zl::message& req) {
  if (wantsIdOrder(req)) return next(e);
  Neighbour* n = const_cast<Neighbour*>(static_cast<const Neighbour*>(e));
  Neighbour** at = std::lower_bound(byKey_.begin(), byKey_.end(), n, keyLess);
  // A record no longer found in the key order ends the listing.
  if (at == byKey_.end() || *at != n) return nullptr;
  return at + 1 == byKey_.end() ? nullptr : at[1];
}

zl::message NeighbourTable::cmdGetAll(const zl::message& req) {
  if (req.has(STD_POSITION)) return positioned(req);
  return zl::ASecMap::cmdGetAll(req);
}

zl::message NeighbourTable::positioned(const zl::message& req) {
  unsigned flags = req.get(STD_FLAGS, STD_FLAGS_DEFAULT);
  unsigned count = req.get(STD_LIMIT, 0u);
  // A missing or zero limit, or one above 50, becomes 50.
  if (count < 1 || count > POSITION_MAX) count = POSITION_MAX;
  zl::message pos = req.get(STD_POSITION);
  Neighbour probe;
  probe.ifId = pos.get(zl::u32_id(4), 0u);
  uint32_t id = pos.get(STD_ID, 0u);
  Neighbour** start = byPos_.end();
  auto cmpPair = [](const Neighbour* a, const std::pair<uint32_t, uint32_t>& k) {
    return a->ifId != k.first ? a->ifId < k.first : a->id() < k.second;
  };
  std::pair<uint32_t, uint32_t> key(probe.ifId, id);
  if (pos.get(STD_DYNAMIC, false)) {
    // Continues after the given pair, even if that record has gone meanwhile. With records (2,5),
    // (2,9) and (3,1), both (2,5) and (2,7) continue at (2,9): the first by stepping over its
    // match, the second because lower_bound already lands there.
    start = std::lower_bound(byPos_.begin(), byPos_.end(), key, cmpPair);
    if (start != byPos_.end() && (*start)->ifId == key.first && (*start)->id() == key.second) start++;
  } else if (pos.has(zl::u32_id(4))) {
    start = std::lower_bound(byPos_.begin(), byPos_.end(), key, cmpPair);
    // Without the dynamic flag the pair must match exactly, and the reply then begins with that
    // record itself.
    if (start != byPos_.end() && ((*start)->ifId != key.first || (*start)->id() != key.second)) start = byPos_.end();
  } else {
    start = byPos_.begin();
  }
  // Reached for an empty table, for an exact position that does not exist, and when paging has
  // passed the last record.
  if (start == byPos_.end()) return zl::errorMsg(ERR_NOTFOUND, "");
  zl::message reply;
  vector<zl::message>& list = reply.ref(STD_LIST);
  for (Neighbour** at = start; at != byPos_.end() && list.size() < count; at++) list.push_back(saveObject(*at, flags));
  return reply;
}

void NeighbourTable::notifyLldpdu(uint32_t ifId, const uint8_t* pdu, unsigned len, const MacAddr& chassisMac) {
  bool any = false;
  // Looks for an interested subscriber first, so that the PDU is not copied into a message nobody
  // wants.
  for (const zl::Subscription& s : subscriptions())
    if (s.code == LLDPDU_NOTICE && listsInterface(s.filter, ifId)) any = true;
  if (!any) return;
  zl::message m;
  m.set(SYS_CMD, uint32_t(LLDPDU_NOTICE));
  m.set(zl::u32_id(4), ifId);
  m.set(zl::raw_id(20), vector<unsigned char>(pdu, pdu + len));
  m.set(zl::raw_id(21), vector<unsigned char>(chassisMac.b, chassisMac.b + 6));
  sendNotify(m);
}

bool NeighbourTable::acceptNotify(const zl::Subscription& sub, const zl::message& msg) {
  if (msg.get(SYS_CMD, 0u) != LLDPDU_NOTICE) return true;
  // A filter without key 19 names no interface and so gets no LLDPDU notice; other notifications
  // have passed above.
  return listsInterface(sub.filter, msg.get(zl::u32_id(4), NO_IF));
}

void NeighbourTable::subscriptionAdded(const zl::Subscription& sub) {
  if (sub.code == LLDPDU_NOTICE) sendStoredTo(sub);
}

void NeighbourTable::sendStoredTo(const zl::Subscription& sub) {
  for (Neighbour* n : byPos_) {
    // Records without a stored LLDPDU, such as those never given one, have nothing to replay.
    if (n->data.empty(NeighbourData::LLDPDU) || !listsInterface(sub.filter, n->ifId)) continue;
    zl::message m;
    m.set(SYS_CMD, uint32_t(LLDPDU_NOTICE));
    m.set(zl::u32_id(4), n->ifId);
    m.set(zl::raw_id(20), n->data.bytes(NeighbourData::LLDPDU));
    m.set(zl::raw_id(21), vector<unsigned char>(chassis.b, chassis.b + 6));
    sendNotifyTo(sub, m);
  }
}
