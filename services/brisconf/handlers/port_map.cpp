/*
 * Shows the dstnat rules that forward one port to one inside host as short mapping objects, and
 * writes such objects back as rules. mappingOf() and ruleOf() translate the two ways; refresh()
 * compares the NAT mirror with mappings_ and notifies the differences, while write() and
 * cmdRemoveObj() change both themselves. The mirrors are followed only while needed: each command
 * calls touch(), which starts following and an idle timer, and a subscriber keeps it going without
 * the timer.
 */
#include "services/brisconf/handlers/port_map.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/iface_query.h"
#include "services/brisconf/ipv4.h"

namespace brisconf {

namespace {

const zl::u32_id PROTOCOL(1), PORT(2), INSIDE_PORT(4);
const zl::be32_id INSIDE(3);

// NAT rule fields.
const zl::string_id CHAIN(39);
const zl::u32_id ACTION(40), RULE_PROTOCOL(11), WAN_LIST(1102), TO_PORT_FROM(1002), TO_PORT_TO(1003);
const zl::bool_id HAS_PROTOCOL(404), NOT_PROTOCOL(22), HAS_PORT(440), NOT_PORT(216), HAS_TO_ADDR(1006),
    HAS_TO_PORT(1007), HAS_IN_LIST(3002), NOT_IN_LIST(2002);
const zl::u32_array_id PORTS(99);
const zl::be32_id TO_ADDR_FROM(1000), TO_ADDR_TO(1001);
const uint32_t DSTNAT = 22;

// Rule matches a mapping never sets: a rule with any of them is not one.
bool otherMatch(const zl::message& rule) {
  auto on = [&](uint32_t n) { return rule.get(zl::bool_id(n), false); };
  if (on(400) || on(401)) return true;
  // 404 and 440 are left out of the ranges because mappingOf() checks them itself and needs both
  // true.
  for (uint32_t n = 405; n <= 413; ++n)
    if (on(n)) return true;
  for (uint32_t n = 415; n <= 439; ++n)
    if (on(n)) return true;
  for (uint32_t n = 441; n <= 453; ++n)
    if (on(n)) return true;
  return false;
}

bool validPort(const zl::message& req, zl::u32_id f) {
  uint32_t p = req.get(f, 0u);
  return p >= 1 && p <= 65535;
}

}  // namespace

bool mappingOf(const zl::message& rule, zl::message& mapping) {
  if (rule.get(CHAIN, string()) != "dstnat" || rule.get(ACTION, 0u) != DSTNAT || otherMatch(rule)) return false;
  uint32_t proto = rule.get(RULE_PROTOCOL, 0u);
  if (!rule.get(HAS_PROTOCOL, false) || rule.get(NOT_PROTOCOL, false) || (proto != 6 && proto != 17)) return false;
  // Ports are a from-to pair: {80, 80} is one port and passes, {80, 90} is a range that a mapping
  // cannot express.
  const vector<uint32_t>* ports = rule.find(PORTS);
  if (!rule.get(HAS_PORT, false) || rule.get(NOT_PORT, false) || !ports || ports->size() != 2 ||
      (*ports)[0] != (*ports)[1])
    return false;
  // The end defaults to 1 so that a start of 0 with no end does not pass as a single address.
  if (!rule.get(HAS_TO_ADDR, false) || !rule.has(TO_ADDR_FROM) ||
      rule.get(TO_ADDR_FROM, 0u) != rule.get(TO_ADDR_TO, 1u))
    return false;
  if (!rule.get(HAS_TO_PORT, false) || !rule.has(TO_PORT_FROM) ||
      rule.get(TO_PORT_FROM, 0u) != rule.get(TO_PORT_TO, 1u))
    return false;
  mapping = zl::message();
  mapping.set(STD_ID, rule.get(STD_ID, 0u));
  mapping.set(PROTOCOL, proto);
  mapping.set(PORT, (*ports)[0]);
  mapping.set(INSIDE, rule.get(TO_ADDR_FROM, 0u));
  mapping.set(INSIDE_PORT, rule.get(TO_PORT_FROM, 0u));
  mapping.set(STD_COMMENT, rule.get(STD_COMMENT, string()));
  return true;
}

// Builds the form that mappingOf() accepts: the negations are written as false and each range has
// equal ends, so port 8080 becomes {8080, 8080}. The in-list match ties the rule to wanList.
zl::message ruleOf(const zl::message& m, uint32_t wanList) {
  zl::message r;
  r.set(CHAIN, "dstnat");
  r.set(ACTION, DSTNAT);
  r.set(HAS_PROTOCOL, true);
  r.set(NOT_PROTOCOL, false);
  r.set(RULE_PROTOCOL, m.get(PROTOCOL, 0u));
  r.set(HAS_PORT, true);
  r.set(NOT_PORT, false);
  uint32_t port = m.get(PORT, 0u);
  r.set(PORTS, vector<uint32_t>{port, port});
  r.set(HAS_TO_ADDR, true);
  r.set(TO_ADDR_FROM, m.get(INSIDE, 0u));
  r.set(TO_ADDR_TO, m.get(INSIDE, 0u));
  r.set(HAS_TO_PORT, true);
  r.set(TO_PORT_FROM, m.get(INSIDE_PORT, 0u));
  r.set(TO_PORT_TO, m.get(INSIDE_PORT, 0u));
  r.set(HAS_IN_LIST, true);
  r.set(NOT_IN_LIST, false);
  r.set(WAN_LIST, wanList);
  r.set(STD_COMMENT, m.get(STD_COMMENT, string()));
  return r;
}

PortMap::PortMap(ObjMap* nat, ObjMap* addresses, ObjMap* ifaces, WanList wanList)
    : nat_(nat), addresses_(addresses), ifaces_(ifaces), wanList_(wanList) {}

PortMap::~PortMap() { stopFollowing(); }

void PortMap::follow() {
  if (following_) return;
  following_ = true;
  addresses_->listen(&PortMap::onTables, this);
  nat_->listen(&PortMap::onTables, this);
  refresh();
}

// mappings_ is kept, so the refresh() of the next follow() notifies only what changed in between.
void PortMap::stopFollowing() {
  if (idleTimer_) {
    if (zl::ThinRunner* r = zl::getRunner()) r->removeTimer(idleTimer_);
    idleTimer_ = 0;
  }
  if (!following_) return;
  following_ = false;
  nat_->unlisten(&PortMap::onTables, this);
  addresses_->unlisten(&PortMap::onTables, this);
}

// Each request starts the idle time anew. With a subscriber no timer is set, since
// subscriptionRemoved() ends the following.
void PortMap::touch() {
  follow();
  if (subscribers_) return;
  if (idleTimer_) zl::getRunner()->removeTimer(idleTimer_);
  idleTimer_ = zl::getRunner()->addTimer(IDLE_TICKS, [this] {
    idleTimer_ = 0;
    if (!subscribers_) stopFollowing();
  });
}

void PortMap::onTables(void* self) { static_cast<PortMap*>(self)->refresh(); }

// noted starts with the known ids and loses each one still found as a mapping; what is left is
// gone. A rule edited so that it no longer passes mappingOf() therefore counts as removed too.
// Equal mappings are passed over without a notification.
void PortMap::refresh() {
  std::map<uint32_t, bool> noted;
  for (const auto& e : mappings_) noted[e.first] = true;
  for (const auto& e : nat_->objects()) {
    zl::message m;
    if (!mappingOf(e.second, m)) continue;
    // Must come before the equality test, or unchanged mappings would be reported as removed.
    noted.erase(e.first);
    auto have = mappings_.find(e.first);
    if (have != mappings_.end() && have->second == m) continue;
    mappings_[e.first] = m;
    notifyChange(e.first);
  }
  for (const auto& e : noted) {
    mappings_.erase(e.first);
    notifyChange(e.first, true);
  }
}

// An address opens a LAN only if it is enabled and its interface is known and outside the WAN
// list.
bool PortMap::lanHost(uint32_t addr) const {
  uint32_t wan = wanList_();
  for (const auto& e : addresses_->objects()) {
    const zl::message& a = e.second;
    if (a.get(STD_DISABLED, false)) continue;
    const zl::message* iface = ifaces_->find(a.get(zl::u32_id(10), 0xffffffffu));
    if (!iface || inList(*iface, wan)) continue;
    // The fields are held in network byte order; the mask arithmetic needs host order, which addr
    // already has from check().
    uint32_t net = ntohl(a.get(zl::be32_id(1), 0u)), mask = ntohl(a.get(zl::be32_id(3), 0u));
    if (net != 0 && mask != 0 && hostOf(net, mask, addr)) return true;
  }
  return false;
}

zl::message PortMap::check(const zl::message& req) const {
  uint32_t proto = req.get(PROTOCOL, 0u);
  if (proto != 6 && proto != 17) return zl::errorMsg(ERR_INVALID, "protocol must be 6 (TCP) or 17 (UDP)");
  if (!validPort(req, PORT)) return zl::errorMsg(ERR_INVALID, "port must be 1-65535");
  if (!validPort(req, INSIDE_PORT)) return zl::errorMsg(ERR_INVALID, "inside port must be 1-65535");
  uint32_t inside = ntohl(req.get(INSIDE, 0u));
  if (!unicastAddress(inside) || !lanHost(inside))
    return zl::errorMsg(ERR_INVALID, "inside address must be a host of a LAN network");
  return zl::message();
}

// Serves both add and set: id NO_ID creates a rule, another id names the rule to overwrite.
// Nothing is written until the WAN list exists and check() has passed.
zl::message PortMap::write(const zl::message& req, uint32_t id) {
  uint32_t wan = wanList_();
  if (wan == 0xffffffffu) return zl::failedMsg("WAN port list missing");
  zl::message refused = check(req);
  if (zl::isError(refused)) return refused;
  // Only these fields are taken over, so anything else in the request reaches neither the rule nor
  // mappings_.
  zl::message m;
  m.set(PROTOCOL, req.get(PROTOCOL, 0u));
  m.set(PORT, req.get(PORT, 0u));
  m.set(INSIDE, req.get(INSIDE, 0u));
  m.set(INSIDE_PORT, req.get(INSIDE_PORT, 0u));
  m.set(STD_COMMENT, req.get(STD_COMMENT, string()));
  uint32_t got = nat_->setObject(RequestIdentity::from(req), id, ruleOf(m, wan), this, true);
  if (got == ObjMirror::NO_ID) return zl::errorMsg(ERR_FAILED, "");
  m.set(STD_ID, got);
  // Stored here so that the next request finds the mapping without waiting for a refresh().
  mappings_[got] = m;
  notifyChange(got);
  zl::message reply;
  if (id == ObjMirror::NO_ID) reply.set(STD_ID, got);
  return reply;
}

zl::message PortMap::cmdAddObj(const zl::message& req) {
  touch();
  return write(req, ObjMirror::NO_ID);
}

zl::message PortMap::cmdSetObj(const zl::message& req) {
  touch();
  if (wanList_() == 0xffffffffu) return zl::failedMsg("WAN port list missing");
  uint32_t id = req.get(STD_ID, uint32_t(ObjMirror::NO_ID));
  // Only ids of mappings pass, which keeps other NAT rules out of reach. A request without an id
  // is stopped here as well; write() would take NO_ID as an add.
  if (mappings_.find(id) == mappings_.end()) return zl::errorMsg(ERR_NOTFOUND, "");
  return write(req, id);
}

zl::message PortMap::cmdRemoveObj(const zl::message& req) {
  touch();
  uint32_t id = req.get(STD_ID, uint32_t(ObjMirror::NO_ID));
  if (mappings_.find(id) == mappings_.end()) return zl::errorMsg(ERR_NOTFOUND, "");
  nat_->removeObject(RequestIdentity::from(req), id, this);
  mappings_.erase(id);
  notifyChange(id, true);
  return zl::message();
}

zl::message PortMap::cmdGetObj(const zl::message& req) {
  touch();
  auto it = mappings_.find(req.get(STD_ID, uint32_t(ObjMirror::NO_ID)));
  if (it == mappings_.end()) return zl::errorMsg(ERR_NOTFOUND, "");
  return it->second;
}

zl::message PortMap::getObject(unsigned id) {
  auto it = mappings_.find(id);
  if (it != mappings_.end()) return it->second;
  // A mapping that is gone is answered with a stub of its id and STD_REMOVED, not with an error.
  zl::message gone;
  gone.set(STD_ID, uint32_t(id));
  gone.set(STD_REMOVED, 1u);
  return gone;
}

zl::message PortMap::cmdGetAll(const zl::message& req) {
  touch();
  auto it = mappings_.begin();
  const uint32_t* cookie = req.find(STD_COOKIE);
  if (cookie && *cookie != ObjMirror::NO_ID) {
    it = mappings_.find(*cookie);
    if (it == mappings_.end()) return zl::errorMsg(ERR_NOTFOUND, "");
  }
  uint32_t limit = req.get(STD_LIMIT, 0u);
  if (limit < 1 || limit > MAX_LIMIT) limit = MAX_LIMIT;
  vector<zl::message> list;
  unsigned total = 0;
  for (; it != mappings_.end() && list.size() < limit; ++it) {
    unsigned size = it->second.max_length();
    // The first mapping is taken whatever its size, so that each page moves on; the cookie then
    // names the first one left out.
    if (!list.empty() && total + size > PAGE_BYTES) break;
    total += size;
    list.push_back(it->second);
  }
  zl::message reply;
  reply.set(STD_LIST, list);
  if (it != mappings_.end()) reply.set(STD_COOKIE, it->first);
  return reply;
}

void PortMap::subscriptionAdded(const zl::Subscription&) {
  if (subscribers_++ != 0) return;
  printf("Portmap: FIRST SUBSCRIBER\n");
  fflush(stdout);
  // The subscription takes over from the idle timer of earlier requests.
  if (idleTimer_) {
    zl::getRunner()->removeTimer(idleTimer_);
    idleTimer_ = 0;
  }
  follow();
}

void PortMap::subscriptionRemoved(const zl::Subscription&) {
  if (subscribers_ == 0 || --subscribers_ != 0) return;
  printf("Portmap: LAST UNSUBSCRIBED\n");
  fflush(stdout);
  // Ends at once, without the idle time; the next command follows again through touch().
  stopFollowing();
}

}  // namespace brisconf
