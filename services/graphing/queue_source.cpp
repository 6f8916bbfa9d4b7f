// QIODataCircle: the queues of the network service's queue table.
#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/graphing/clock.h"
#include "services/graphing/data_reply.h"
#include "services/graphing/keys.h"
#include "services/graphing/process.h"
#include "services/graphing/traffic.h"

namespace graphing {

namespace {

// Field ids in the messages of the queue table; those starting with S_ belong to the entries of
// its source list, where the numbering is separate.
const zl::string_id Q_NAME(2);
const zl::u64_id Q_IN(300), Q_OUT(200);
const zl::u64_id Q_LIMIT_TOTAL(415), Q_LIMIT_IN(315), Q_LIMIT_OUT(215);
const zl::u64_id Q_MAX_TOTAL(416), Q_MAX_IN(316), Q_MAX_OUT(216);
const zl::addr6_id Q_DST6(112);
const zl::u32_id Q_DST6_LEN(113);
const zl::be32_id Q_DST4(101), Q_DST4_MASK(103);
const zl::message_array_id Q_SOURCES(114);
const zl::addr6_id S_ADDR6(3);
const zl::u32_id S_LEN6(4);
const zl::be32_id S_ADDR4(1), S_MASK4(2);
const zl::bool_id K_UPDATE(666);
// Ids inside the source entries of our own statistics reply, which the page code reads as 1 and 2.
const zl::addr6_id OUT_ADDR(1);
const zl::u32_id OUT_LEN(2);

// Used for requests, for the subscription and for checking who sent a notification, so the three
// always agree.
vector<unsigned> queuePath() { return vector<unsigned>{20, 9}; }

unsigned maskLen(uint32_t maskNet) {
  unsigned n = 0;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&maskNet);
  for (int i = 0; i < 4; ++i)
    for (int k = 7; k >= 0; --k) {
      if (!(b[i] >> k & 1)) return n;
      ++n;
    }
  return n;
}

Prefix v4Prefix(uint32_t addr, uint32_t mask) {
  Prefix p;
  p.addr.setIPv4(addr);
  // IPv4 prefixes are kept in the IPv6 form, whose first 96 bits are fixed: a /24 becomes 120.
  // This lets one comparison serve both families.
  p.len = 96 + maskLen(mask);
  p.addr.mask(p.len);
  return p;
}

// The IPv6 field wins when both are present. A missing length or mask means a single host, 128
// bits in either form.
Prefix prefixOf(const zl::message& m, zl::addr6_id a6, zl::u32_id l6, zl::be32_id a4, zl::be32_id m4) {
  if (m.has(a6)) {
    Prefix p;
    p.addr = m.get(a6, IPAddr6{});
    p.len = m.get(l6, 128u);
    if (p.len > 128) p.len = 128;
    return p;
  }
  return v4Prefix(m.getIPAddr(a4, 0).addr, m.getIPAddr(m4, 0xffffffffu).addr);
}

// Compares in order, so the same sources in another order count as a change.
bool sameSources(const vector<Prefix>& a, const vector<Prefix>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].len != b[i].len || memcmp(a[i].addr.b, b[i].addr.b, 16) != 0) return false;
  return true;
}

// One matching prefix is enough; a queue without sources holds no client.
bool sourcesHold(const TrafficObject* q, const IPAddr6& client) {
  for (const Prefix& p : q->sources)
    if (p.holds(client)) return true;
  return false;
}

}  // namespace

QueueTable::QueueTable(RuleTable& rules) : TrafficTable(true, "/zelu/store/graphing/store/queues", rules) {}

void QueueTable::init() {
  cout << "QIODataCircle::init() " << timeText() << endl;
  loadAndArm(30000, 0);
  if (state_ == 2) {
    cout << "Queue graphing now OFF!!" << endl;
    return;
  }
  cout << "restored queue count: " << count() << endl;
}

void QueueTable::subscribe(bool on) {
  if (on)
    Handler::subscribe(queuePath(), CMD_NOTIFY);
  else
    Handler::unsubscribe(queuePath(), CMD_NOTIFY);
}

void QueueTable::update() {
  cout << "\t\t\t\tQUEUE UPDATE: " << timeText() << endl;
  process().refreshClock();
  // The timer is started again before the request goes out, so the next round comes even if this
  // listing fails or times out.
  updateTimer_.start(30000);
  for (Object* o : objects()) item(o)->seen = false;
  requestList(true, NONE);
}

void QueueTable::initialListing() {
  for (Object* o : objects()) item(o)->seen = false;
  requestList(false, NONE);
}

// Asks for one part of the list; NONE as the cookie starts from the beginning. upd travels with
// the callback, so every part of a listing is handled in the same mode, and the table must still
// exist when the reply arrives.
void QueueTable::requestList(bool upd, unsigned cookie) {
  zl::message m;
  m.set(SYS_TO, queuePath());
  m.set(SYS_CMD, uint32_t(CMD_GETALL));
  m.set(STD_FLAGS, 7u);
  m.set(K_UPDATE, upd);
  if (cookie != NONE) m.set(STD_COOKIE, cookie);
  postMessage(m, REQUEST_TIMEOUT_MS, [this, upd](const zl::message& reply) { onList(reply, upd); });
}

void QueueTable::onList(const zl::message& reply, bool upd) {
  if (zl::isError(reply)) {
    cout << "GETALL error: " << zl::getError(reply) << endl;
    // A failed periodic listing leaves the items alone until the next round. If the initial
    // listing fails, the stored records cannot be matched with live queues and are dropped.
    if (!upd) {
      cout << "Dropping store" << endl;
      clearStore();
    }
    return;
  }
  if (const vector<zl::message>* list = reply.find(STD_LIST))
    for (const zl::message& q : *list) {
      if (!upd && q.has(STD_ID) && rules_.wanted(q.get(STD_ID, 0u)) < 0) {
        // Initial listing: a queue no rule wants loses its item and record.
        if (TrafficObject* o = findItem(q.get(STD_ID, 0u))) drop(o);
        continue;
      }
      takeQueue(q, upd, false);
    }
  // A cookie in the reply means that more follows. The next part is requested after this one has
  // been handled, so the parts are taken in order.
  if (reply.has(STD_COOKIE)) requestList(upd, reply.get(STD_COOKIE, 0u));
}

// Takes over one queue from a listing or a notification. An unknown queue gets an item if it was
// parked, if a rule wants it or if create is set. With upd the traffic counters are recorded as
// well; otherwise just the settings are taken.
void QueueTable::takeQueue(const zl::message& q, bool upd, bool create) {
  if (!q.has(STD_ID)) return;
  unsigned id = q.get(STD_ID, 0u);
  int want = rules_.wanted(id);
  TrafficObject* o = findItem(id);
  string name = q.get(Q_NAME, string());
  bool isNew = false;
  if (!o) {
    // Queues are parked by name: a queue made again under a new id goes on
    // with the history of the old one.
    bool parked = isParked(name);
    if (!parked && want < 0 && !create) return;
    bool fromPark = false;
    o = createItem(id, name, &fromPark);
    if (!o) return;
    if (fromPark) cout << "[restore " << id << "]" << endl;
    isNew = true;
  }
  // An absent or empty name keeps the old label, and the limits below keep their old values when
  // their fields are missing.
  o->label = name.empty() ? o->label : name;
  o->limitTotal = q.get(Q_LIMIT_TOTAL, o->limitTotal);
  o->limitIn = q.get(Q_LIMIT_IN, o->limitIn);
  o->limitOut = q.get(Q_LIMIT_OUT, o->limitOut);
  o->maxTotal = q.get(Q_MAX_TOTAL, o->maxTotal);
  o->maxIn = q.get(Q_MAX_IN, o->maxIn);
  o->maxOut = q.get(Q_MAX_OUT, o->maxOut);
  if (q.has(Q_DST6) || q.has(Q_DST4)) o->dst = prefixOf(q, Q_DST6, Q_DST6_LEN, Q_DST4, Q_DST4_MASK);
  // Unlike the limits, the sources are replaced as a whole: a message without a list leaves the
  // queue with none.
  vector<Prefix> sources;
  if (const vector<zl::message>* list = q.find(Q_SOURCES))
    for (const zl::message& s : *list) sources.push_back(prefixOf(s, S_ADDR6, S_LEN6, S_ADDR4, S_MASK4));
  bool sourcesChanged = !sameSources(sources, o->sources);
  o->sources = sources;
  o->dynamic = q.get(STD_DYNAMIC, o->dynamic);
  o->seen = true;
  setFlag(o, want);
  // A new item is written out at once instead of waiting for a later flush.
  if (isNew) process().writeChangesToStore();
  if (upd) {
    // Settings and flags are up to date by now, so switching recording off just stops the
    // counters.
    if (!recordingEnabled()) return;
    lastUpdate_ = uptimeNow();
    haveLast_ = true;
    // Both directions are needed for a sample; a queue with one counter missing is skipped in this
    // round.
    if (!q.has(Q_IN) || !q.has(Q_OUT)) return;
    if (!o->item.addTraffic(lastUpdate_, q.get(Q_IN, uint64_t(0)), q.get(Q_OUT, uint64_t(0)), wallNow()))
      return;
    markChanged(o);
  } else if (sourcesChanged) {
    markChanged(o);
  }
}

// A rule admits to the queues it is for (all, or the one it names): the
// clients of its prefix and, with allowTarget, those in the queue's sources.
bool QueueTable::allows(const TrafficObject* q, const IPAddr6& client) const {
  for (Object* ro : rules_.objects()) {
    RuleObject* r = rules_.rule(ro);
    if (!r->enabled() || (r->target != 0 && r->target != q->id())) continue;
    if (r->allow.holds(client) || (r->allowTarget && sourcesHold(q, client))) return true;
  }
  // Reached when no enabled rule admits the client, and so also with an empty rule list.
  return false;
}

zl::message QueueTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == C_QUEUE_RING || cmd == C_QUEUE_STATS) {
    bool ring = cmd == C_QUEUE_RING;
    // Refusals go into the field that the asker reads first: the ring count for ring data, the
    // status for statistics.
    zl::u32_id code = ring ? K_RING_COUNT : K_STAT_STATUS;
    TrafficObject* o = findByName(req.get(ring ? K_RING_NAME : K_STAT_NAME, string()));
    if (!o) return codeReply(code, R_NO_OBJECT);
    if (!allows(o, clientOf(req))) return codeReply(code, R_NO_ACCESS);
    if (ring) return ringReply(o->item, req.get(K_RING_INDEX, 0u), U_BITS);
    // In must stay before Out, as the page takes series 0 as incoming when it picks the limit for
    // the percentage.
    zl::message m = statsReply(o->item, U_BITS, vector<string>{"In", "Out"},
                               vector<string>{"Incomming Traffic", "Outgoing Traffic"});
    m.set(K_STAT_NAME, o->label);
    m.set(K_Q_MAX_TOTAL, o->maxTotal);
    m.set(K_Q_MAX_IN, o->maxIn);
    m.set(K_Q_MAX_OUT, o->maxOut);
    m.set(K_Q_LIMIT_TOTAL, o->limitTotal);
    m.set(K_Q_LIMIT_IN, o->limitIn);
    m.set(K_Q_LIMIT_OUT, o->limitOut);
    m.set(K_Q_DST, o->dst.addr);
    m.set(K_Q_DST_LEN, o->dst.len);
    vector<zl::message>& src = m.ref(K_Q_SOURCES);
    for (const Prefix& p : o->sources) {
      zl::message s;
      s.set(OUT_ADDR, p.addr);
      s.set(OUT_LEN, p.len);
      src.push_back(s);
    }
    return m;
  }
  if (cmd == CMD_NOTIFY) {
    // Notifications change and remove items, so they are accepted from the queue table's path
    // alone.
    if (!sentBy(req, queuePath())) return zl::errorMsg(ERR_NOTIMP, "");
    if (const vector<zl::message>* list = req.find(STD_LIST))
      for (const zl::message& q : *list) {
        unsigned id = q.get(STD_ID, 0u);
        TrafficObject* o = findItem(id);
        if (q.get(STD_REMOVED, 0u) == 1) {
          if (!o) continue;
          // A dynamic queue goes away together with its item. A static one is parked under its
          // label, where takeQueue finds it if a queue of that name appears again.
          if (o->dynamic) {
            cout << "[Q dynamic DEAD " << id << ", remove]" << endl;
            drop(o);
          } else {
            cout << "[Q static DEAD " << id << ", inactive]" << endl;
            park(o, o->label);
          }
          continue;
        }
        // upd is false because a notification is no periodic sample; the counters are left alone.
        takeQueue(q, false, false);
      }
    return zl::message();
  }
  cout << "cmdUnknown: Unknown Message Type!!" << endl;
  return AMap::cmdUnknown(req, cmd);
}

// Lists the queue names for a client. If a rule for all queues holds the client's address, the
// reply is one page of all names with the id to go on from. Otherwise the names are gathered rule
// by rule into a single reply without a next id, which ends the caller's walk.
zl::message QueueTable::nameList(const zl::message& req) const {
  IPAddr6 client = clientOf(req);
  vector<string> names;
  vector<unsigned> listed;
  // Checked by id and not by label: a queue matched by several rules appears once, while two
  // queues with the same label both stay.
  auto isListed = [&](unsigned id) {
    for (unsigned x : listed)
      if (x == id) return true;
    return false;
  };
  auto list = [&](const TrafficObject* q) {
    if (isListed(q->id())) return;
    listed.push_back(q->id());
    names.push_back(q->label);
  };
  for (Object* ro : rules_.objects()) {
    RuleObject* r = rules_.rule(ro);
    if (!r->enabled()) continue;
    if (r->target == 0 && r->allow.holds(client)) {
      // Every queue: one page of names from the start id.
      names.clear();
      unsigned start = req.get(STD_NEXTID, uint32_t(NONE));
      size_t bytes = 0;
      uint32_t next = NONE;
      for (Object* o : objects()) {
        // Going on from an id needs objects() in ascending id order; otherwise names would be left
        // out or repeated between pages.
        if (start != NONE && o->id() < start) continue;
        const string& n = item(o)->label;
        // A name longer than a whole page still comes, alone, so that the
        // walk moves past it.
        if (bytes + n.size() > 0x4000 && !names.empty()) {
          next = o->id();
          break;
        }
        bytes += n.size();
        names.push_back(n);
      }
      zl::message m;
      m.set(K_NAMES, names);
      // This is the number of all queues, not of the names on this page.
      m.set(K_NAME_COUNT, count());
      m.set(STD_NEXTID, next);
      return m;
    }
    if (r->target == 0) {
      for (Object* o : objects())
        if (sourcesHold(item(o), client)) list(item(o));
      continue;
    }
    TrafficObject* q = findItem(r->target);
    if (q && r->allowTarget && (r->allow.holds(client) || sourcesHold(q, client))) list(q);
  }
  zl::message m;
  m.set(K_NAMES, names);
  m.set(K_NAME_COUNT, unsigned(names.size()));
  return m;
}

}  // namespace graphing
