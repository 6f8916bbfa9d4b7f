// IIODataCircle: the interfaces of the network service's interface table.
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

const zl::u32_id IF_FLAGS(0x10003);
const zl::string_id IF_NAME(0x10006);
const zl::u64_id IF_IN(0x100fc), IF_OUT(0x100fd);
const zl::bool_id K_UPDATE(666);
const zl::u32_id K_REQ_TIME(102);
const unsigned RENAME = 0x10003, STATE = 0x10004;
const uint32_t FLAG_DEAD = 0x80, FLAG_HIDDEN = 0x02;

vector<unsigned> netPath() { return vector<unsigned>{20, 0}; }

// The interface's rate code (field 1102 of an Ethernet interface) in bits/s:
// codes 1 to 10 are 10 and 100 Mbit/s, 1, 2.5, 5, 10, 25, 40, 50 and
// 100 Gbit/s; 0 for any other (speed unknown).
const zl::u32_id IF_RATE(1102);
uint64_t speedOf(const zl::message& reply) {
  static const uint64_t kMbit[10] = {10, 100, 1000, 2500, 5000, 10000, 25000, 40000, 50000, 100000};
  uint32_t code = reply.get(IF_RATE, 0u);
  return code >= 1 && code <= 10 ? kMbit[code - 1] * 1000000 : 0;
}

}  // namespace

IfaceTable::IfaceTable(RuleTable& rules) : TrafficTable(false, "/zelu/store/graphing/store/ifaces", rules) {}

string IfaceTable::parkKey(unsigned id) const { return to_string(id); }

void IfaceTable::init() {
  cerr << "IIODataCircle::init() " << timeText() << endl;
  loadAndArm(1000, 900);
  if (state_ == 2) {
    cout << "Iface graphing OFF!!" << endl;
    return;
  }
  cout << "restored iface count: " << count() << endl;
}

void IfaceTable::subscribe(bool on) {
  if (on) {
    Handler::subscribe(netPath(), STATE);
    Handler::subscribe(netPath(), RENAME);
  } else {
    Handler::unsubscribe(netPath(), STATE);
    Handler::unsubscribe(netPath(), RENAME);
  }
}

void IfaceTable::update() {
  cerr << "\t\t\t\tIFACE UPDATE: " << timeText() << endl;
  process().refreshClock();
  updateTimer_.start(30000);
  for (Object* o : objects()) item(o)->seen = false;
  requestList(true, NONE);
}

void IfaceTable::initialListing() { requestList(false, NONE); }

// A periodic listing asks for the interfaces with their counters (the
// statistics of the get-all, flags 7) at the uptime it names in key 102:
// an interface listed with both byte counters is sampled from its page, so
// a period costs one request per page instead of one per interface. An
// interface listed without them gets its own counter request.
void IfaceTable::requestList(bool upd, unsigned cookie) {
  int32_t t = uptimeNow();
  zl::message m;
  if (upd) {
    m.set(K_REQ_TIME, uint32_t(t));
    m.set(STD_FLAGS, 7u);
  }
  m.set(SYS_TO, netPath());
  m.set(SYS_CMD, uint32_t(CMD_GETALL));
  m.set(K_UPDATE, upd);
  if (cookie != NONE) m.set(STD_COOKIE, cookie);
  postMessage(static_cast<zl::message&&>(m), REQUEST_TIMEOUT_MS,
              [this, upd, t](const zl::message& reply) { onList(reply, upd, t); });
}

void IfaceTable::onList(const zl::message& reply, bool upd, int32_t t) {
  if (zl::isError(reply)) {
    cerr << "GETALL error: " << zl::getError(reply) << endl;
    if (!upd) {
      cerr << "Dropping store (cmdGetIfaces)" << endl;
      clearStore();
    }
    return;
  }
  bool created = false;
  if (const vector<zl::message>* list = reply.find(STD_LIST)) {
    for (const zl::message& obj : *list) {
      if (!obj.has(STD_ID)) continue;
      unsigned id = obj.get(STD_ID, 0u);
      int want = rules_.wanted(id);
      if (upd && !(obj.get(IF_FLAGS, 0u) & 0x101)) continue;
      TrafficObject* o = findItem(id);
      if (!upd && want < 0) {
        if (o) {
          cerr << "iface " << id << " not wanted now, dropping from store" << endl;
          drop(o);
        }
        continue;
      }
      bool isNew = false;
      if (!o) {
        // An unknown id: a parked history comes back; otherwise only a
        // wanted interface gets an item.
        bool fromPark = false;
        if (want < 0 && !isParked(parkKey(id))) continue;
        o = createItem(id, parkKey(id), &fromPark);
        if (!o) continue;
        if (fromPark) cout << " [I restore " << id << "]" << endl;
        isNew = created = true;
      }
      o->label = obj.get(IF_NAME, o->label);
      o->seen = true;
      setFlag(o, want);
      if (upd && obj.has(IF_IN) && obj.has(IF_OUT)) {
        sampleListed(o, obj, t);
      } else if (upd || isNew) {
        requestCounters(o);
      }
    }
  }
  if (created) process().writeChangesToStore();
  if (reply.has(STD_COOKIE)) requestList(upd, reply.get(STD_COOKIE, 0u));
}

// Counter requests go out in order, at most IN_FLIGHT at a time, so a
// period of many interfaces never holds thousands of posts open at once.
void IfaceTable::requestCounters(TrafficObject* o) {
  if (!recordingEnabled()) return;
  cancelPending(o);
  toAsk_.push_back(o->id());
  pumpCounters();
}

void IfaceTable::pumpCounters() {
  while (inFlight_ < IN_FLIGHT && askAt_ < toAsk_.size()) {
    TrafficObject* o = findItem(toAsk_[askAt_++]);
    if (o && o->pending == NONE) postCounters(o);
  }
  if (askAt_ == toAsk_.size()) {
    toAsk_.clear();
    askAt_ = 0;
  }
}

void IfaceTable::cancelPending(TrafficObject* o) {
  if (o->pending == NONE) return;
  cancelPost(o->pending);
  o->pending = NONE;
  --inFlight_;
  pumpCounters();
}

void IfaceTable::postCounters(TrafficObject* o) {
  int32_t t = uptimeNow();
  lastUpdate_ = t;
  haveLast_ = true;
  unsigned id = o->id();
  // Built in field order and handed over whole: the bus adds its own fields
  // (request id, sender, policy) to this block without copying it.
  zl::message m;
  m.set(K_REQ_TIME, uint32_t(t));
  m.set(STD_ID, id);
  m.set(STD_FLAGS, 2u);
  m.set(SYS_TO, netPath());
  m.set(SYS_CMD, uint32_t(CMD_GETOBJ));
  ++inFlight_;
  o->pending = postMessage(static_cast<zl::message&&>(m), REQUEST_TIMEOUT_MS,
                           [this, id, t](const zl::message& reply) {
    --inFlight_;
    TrafficObject* o = findItem(id);
    if (o) {
      o->pending = NONE;
      // No answer, an error or a missing counter is no sample, never 0.
      if (!zl::isError(reply) && reply.has(IF_IN) && reply.has(IF_OUT) &&
          o->item.addTraffic(t, reply.get(IF_IN, uint64_t(0)), reply.get(IF_OUT, uint64_t(0)), wallNow(),
                              speedOf(reply)))
        markChanged(o);
    }
    pumpCounters();
  });
}

void IfaceTable::sampleListed(TrafficObject* o, const zl::message& obj, int32_t t) {
  if (!recordingEnabled()) return;
  cancelPending(o);
  lastUpdate_ = t;
  haveLast_ = true;
  if (o->item.addTraffic(t, obj.get(IF_IN, uint64_t(0)), obj.get(IF_OUT, uint64_t(0)), wallNow(), speedOf(obj)))
    markChanged(o);
}

zl::message IfaceTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == C_IFACE_RING || cmd == C_IFACE_STATS) {
    string name = req.get(cmd == C_IFACE_RING ? K_RING_NAME : K_STAT_NAME, string());
    TrafficObject* o = findByName(name);
    if (!o) return cmd == C_IFACE_RING ? zl::message() : codeReply(K_STAT_STATUS, R_NO_OBJECT);
    if (!rules_.allows(clientOf(req), o->id()))
      return codeReply(cmd == C_IFACE_RING ? K_RING_COUNT : K_STAT_STATUS, R_NO_ACCESS);
    if (cmd == C_IFACE_RING) return ringReply(o->item, req.get(K_RING_INDEX, 0u), U_BITS);
    zl::message m = statsReply(o->item, U_BITS, vector<string>{"In", "Out"},
                               vector<string>{"Incomming Traffic", "Outgoing Traffic"});
    m.set(K_STAT_NAME, o->label);
    return m;
  }
  if ((cmd == RENAME || cmd == STATE) && !sentBy(req, netPath())) return zl::errorMsg(ERR_NOTIMP, "");
  if (cmd == RENAME) {
    if (TrafficObject* o = findItem(req.get(STD_ID, 0u))) o->label = req.get(IF_NAME, o->label);
    return zl::message();
  }
  if (cmd == STATE) {
    unsigned id = req.get(STD_ID, 0u);
    uint32_t flags = req.get(IF_FLAGS, 0u);
    TrafficObject* o = findItem(id);
    if (flags & FLAG_DEAD) {
      cout << "[I DEAD " << id << ", remove]" << endl;
      if (o) drop(o);
    } else if (flags & FLAG_HIDDEN) {
      cout << "[I hidden " << id << ", inactive]" << endl;
      if (o) {
        cout << " [I inactive " << id << "]" << endl;
        if (loaded_) cout << "[I --store " << id << "]" << endl;
        park(o, parkKey(id));
      }
    } else if (!o && rules_.wanted(id) >= 0) {
      bool fromPark = false;
      o = createItem(id, parkKey(id), &fromPark);
      if (o) {
        if (fromPark) cout << " [I restore " << id << "]" << endl;
        o->label = req.get(IF_NAME, o->label);
        setFlag(o, rules_.wanted(id));
        requestCounters(o);
        process().writeChangesToStore();
      }
    }
    return zl::message();
  }
  cerr << "cmdUnknown() (CMD: " << cmd << "): " << timeText() << endl;
  return AMap::cmdUnknown(req, cmd);
}

zl::message IfaceTable::nameList(const zl::message& req) const {
  IPAddr6 client = clientOf(req);
  vector<string> names;
  for (Object* ro : rules_.objects()) {
    RuleObject* r = rules_.rule(ro);
    if (!r->enabled() || !r->allow.holds(client)) continue;
    if (r->target == 0) {
      names.clear();
      for (Object* o : objects())
        if (!item(o)->label.empty()) names.push_back(item(o)->label);
      break;
    }
    TrafficObject* o = findItem(r->target);
    if (!o || o->label.empty()) continue;
    bool have = false;
    for (const string& n : names) have |= n == o->label;
    if (!have) names.push_back(o->label);
  }
  zl::message m;
  m.set(K_NAME_COUNT, unsigned(names.size()));
  m.set(K_NAMES, names);
  return m;
}

}  // namespace graphing
