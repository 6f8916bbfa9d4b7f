/*
 * Sends SNMP get, get-next and set requests over one UDP socket and hands each outcome to the
 * caller's callback as a message. A request is stored in pending_ under a random id, encoded once,
 * sent and resent by timer, and matched to its reply by that id. Version 3 requests share an
 * Engine per agent and credentials; the first one starts a discovery exchange, and the others wait
 * in the engine's list until its report brings the engine id and clock. Requests finish through
 * complete(), which frees them, so a Request pointer must not be used after complete() or fail().
 */
#include "services/snmp/snmp_client.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent.h"
#include "services/snmp/mib.h"
#include "services/snmp/usm.h"
#include "services/snmp/v3_seal.h"
#include "services/snmp/value.h"

namespace {

// Keys of the message given to request(). P_VARS is also the key of the variable list in the
// result.
const zl::u32_id P_VERSION(100);
const zl::be32_id P_TARGET(101);
const zl::u32_id P_PORT(102);
const zl::u32_id P_PDU(103);
const zl::message_array_id P_VARS(104);
const zl::u32_id P_TRIES(105);
const zl::u32_id P_TIMEOUT(106);
// The community string for versions 0 and 1, the user name for version 3.
const zl::string_id P_NAME(5);
const zl::u32_id P_LEVEL(15);
const zl::u32_id P_AUTHPROTO(20);
const zl::string_id P_AUTHPASS(11);
const zl::u32_id P_PRIVPROTO(21);
const zl::string_id P_PRIVPASS(12);

// Keys inside one variable. typedValue() reads the value keys for a set and resultVar() writes the
// same ones for a reply, so a received variable has the form a set accepts.
const zl::u32_array_id V_OID(1);
const zl::u32_id V_TYPE(2);
const zl::u32_id V_NUM(3);
const zl::be32_id V_IP(4);
const zl::string_id V_STR(5);
const zl::u32_array_id V_OIDVAL(6);
const zl::u64_id V_U64(7);
const zl::string_id V_OIDTEXT(8);
const zl::string_id V_TEXT(9);

const char kLog[] = "SnmpGetter: ";

vector<uint32_t> idsOf(const Oid& o) { return o.ids; }

// The numeric ids win over the text form when both are present. BER packs the first two arcs into
// one number, so a shorter OID is padded with zeros: "1" becomes 1.0 and a variable without any
// OID becomes 0.0.
Oid oidOf(const zl::message& v) {
  Oid o;
  if (const vector<uint32_t>* ids = v.find(V_OID))
    o.ids = *ids;
  else if (const string* t = v.find(V_OIDTEXT))
    o = Oid(t->c_str());
  while (o.size() < 2) o.append(0);
  return o;
}

// A set's value from a variable message; false when it has none of its type.
bool typedValue(const zl::message& v, SnmpValue& out) {
  if (!v.has(V_TYPE)) return false;
  out = SnmpValue();
  // The tag decides which one value key is required; a value stored under another key is not
  // converted.
  out.tag = (unsigned char)v.get(V_TYPE, 0u);
  switch (out.tag) {
    case ber::INTEGER:
    case ber::COUNTER32:
    case ber::GAUGE32:
    case ber::TIMETICKS:
      if (!v.has(V_NUM)) return false;
      out.num = v.get(V_NUM, 0u);
      return true;
    case ber::COUNTER64:
      if (!v.has(V_U64)) return false;
      out.num = v.get(V_U64, uint64_t(0));
      return true;
    case ber::OCTETS:
    case ber::OPAQUE:
      if (!v.has(V_STR)) return false;
      out.bytes = v.get(V_STR, string());
      return true;
    case ber::OBJECT_ID:
      if (!v.has(V_OIDVAL)) return false;
      out.oid.ids = v.get(V_OIDVAL, vector<uint32_t>());
      return true;
    case ber::IPADDRESS: {
      if (!v.has(V_IP)) return false;
      // The address is held in network byte order, so its four bytes in memory are already the
      // wire form and must not be swapped. resultVar() does the reverse with memcpy.
      uint32_t a = v.get(V_IP, 0u);
      out.bytes.assign(reinterpret_cast<const char*>(&a), 4);
      return true;
    }
    // NULL is complete without a value key.
    case ber::NUL:
      return true;
    default:
      return false;
  }
}

// One received varbind as a result message; false with *error set when
// its value cannot be read.
bool resultVar(const Oid& oid, unsigned char tag, const unsigned char* c, unsigned len, zl::message& m, const char** error) {
  // These three are set before the value is looked at, so a variable with no value still tells its
  // OID and type.
  m.set(V_OID, idsOf(oid));
  m.set(V_TYPE, uint32_t(tag));
  m.set(V_OIDTEXT, oid.text());
  char buf[32];
  switch (tag) {
    case ber::INTEGER:
    case ber::COUNTER32:
    case ber::GAUGE32:
    case ber::TIMETICKS:
    case 71: {
      uint32_t n;
      if (!ber::decodeU32(c, len, n)) {
        *error = "no int";
        return false;
      }
      m.set(V_NUM, n);
      // V_NUM keeps the raw 32 bits and only the text shows the sign: an INTEGER of -1 gives
      // 4294967295 in V_NUM and "-1" in V_TEXT.
      if (tag == ber::INTEGER)
        snprintf(buf, sizeof buf, "%d", int(n));
      else
        snprintf(buf, sizeof buf, "%u", n);
      m.set(V_TEXT, buf);
      return true;
    }
    case ber::COUNTER64: {
      uint64_t n;
      if (!ber::decodeU64(c, len, n)) {
        *error = "no u64";
        return false;
      }
      m.set(V_U64, n);
      snprintf(buf, sizeof buf, "%llu", (unsigned long long)n);
      m.set(V_TEXT, buf);
      return true;
    }
    case ber::OCTETS:
    case ber::OPAQUE: {
      // The length is passed on because octets may contain zero bytes. An empty string sets V_STR
      // but no V_TEXT.
      string s(reinterpret_cast<const char*>(c), len);
      m.set(V_STR, s);
      if (!s.empty()) m.set(V_TEXT, s);
      return true;
    }
    case ber::OBJECT_ID: {
      Oid v;
      if (!ber::decodeOid(c, len, v)) {
        *error = "no oid";
        return false;
      }
      m.set(V_OIDVAL, idsOf(v));
      m.set(V_TEXT, v.text());
      return true;
    }
    case ber::IPADDRESS: {
      // The memcpy below takes exactly four bytes, so any other length has to be refused first.
      if (len != 4) {
        *error = "bad ip size";
        return false;
      }
      uint32_t a;
      memcpy(&a, c, 4);
      m.set(V_IP, a);
      m.set(V_TEXT, IPAddr{a}.str());
      return true;
    }
    default:
      return true;  // NULL, the exceptions: no value
  }
}

// Indexed by the number of the USM statistics counter less one, so the order must follow the
// counters 1 to 6.
const char* const kUsmErrors[] = {"unsupported security level", "not in time window or incorrect engine boots",
                                  "unknown user name", "unknown engine id", "authentication failed",
                                  "decryption error"};

}  // namespace

// No socket is opened here; the first request does that. The looper must outlive the client, since
// the destructor still uses its runner.
SnmpClient::SnmpClient(SnmpLooper* loop) : loop_(loop) {}

// Requests still pending are dropped without calling their callbacks. Their timers have to be
// removed because the timer functions hold a pointer to this client.
SnmpClient::~SnmpClient() {
  for (map<uint32_t, Request*>::iterator it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second->timer) loop_->runner().removeTimer(it->second->timer);
    delete it->second;
  }
  for (map<string, Engine*>::iterator it = engines_.begin(); it != engines_.end(); ++it) delete it->second;
  if (maintTimer_) loop_->runner().removeTimer(maintTimer_);
  if (fd_ >= 0) {
    // The runner must stop watching the descriptor before it is closed, as the system may give the
    // same number to another socket at once.
    loop_->runner().removeSocket(fd_);
    close(fd_);
  }
}

// Does nothing when the socket is already open, so request() can call it each time. After a
// failure fd_ is negative and the next request tries again.
bool SnmpClient::open() {
  if (fd_ >= 0) return true;
  loop_->setupLeave(0);
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) {
    cout << kLog << "socket: " << strerror(errno) << endl;
    return false;
  }
  // Address and port stay zero, so the system picks a free local port on all interfaces, and the
  // agents' replies come back to it.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    cout << kLog << "bind: " << strerror(errno) << endl;
    close(fd_);
    fd_ = -1;
    return false;
  }
  loop_->runner().addSocket(fd_, 1, [this](int, unsigned) { onReadable(); });
  struct Maint {
    static void arm(SnmpClient* c) {
      // Ticks are 10 ms, as the conversion in transmit() shows, so this runs once a minute. Each
      // run arms the next one and leaves the new handle in maintTimer_ for the destructor.
      c->maintTimer_ = c->loop_->runner().addTimer(6000, [c] {
        c->maintain();
        arm(c);
      });
    }
  };
  Maint::arm(this);
  return true;
}

// Ids start at a random point and step upward past zero and past ids still pending, since a
// duplicate would overwrite another request in the map.
uint32_t SnmpClient::newId() {
  uint32_t id = 0;
  qcrypt::getDefaultRng().fill(&id, sizeof id);
  for (;;) {
    id &= 0x7fffffffu;  // a positive INTEGER, and msgID = id + 1 stays one
    if (id != 0 && pending_.find(id) == pending_.end()) return id;
    ++id;
  }
}

string SnmpClient::describe(const Request& r) const {
  char buf[96];
  // P_PDU is the offset from the get tag that encode() adds: 0 is a get and 3 a set. The remaining
  // values are logged as get next.
  unsigned pdu = r.params.get(P_PDU, 0u);
  snprintf(buf, sizeof buf, "%s%s from %s:%u %u", kLog, pdu == 3 ? "set" : pdu ? "get next" : "get",
           r.target.str().c_str(), unsigned(r.port), r.version);
  string s(buf);
  // Community strings and v3 user names are not logged.
  s += ": ";
  return s;
}

// The callback may run before this method returns, when the socket cannot be opened or a check
// below fails. Otherwise it runs later from the runner's socket or timer callbacks.
void SnmpClient::request(const zl::message& params, Done done) {
  if (!open()) {
    done(zl::failedMsg("cannot create service connection"));
    return;
  }
  Request* r = new Request;
  r->params = params;
  r->id = newId();
  r->done = done;
  r->target = params.getIPAddr(P_TARGET);
  r->port = uint16_t(params.get(P_PORT, 161u));
  r->version = params.get(P_VERSION, 0u);
  r->triesLeft = params.get(P_TRIES, 3u);
  // An explicit zero would mean no send at all, so it counts as one try. With the defaults of 3
  // tries and 3000 ms, a silent agent leads to a timeout after about 9 seconds.
  if (r->triesLeft == 0) r->triesLeft = 1;
  r->timeoutMs = params.get(P_TIMEOUT, 3000u);
  if (r->timeoutMs == 0) r->timeoutMs = 3000;
  // Stored before the checks, because fail() finds the request and its callback through this map.
  pending_[r->id] = r;
  const vector<zl::message>* vars = params.find(P_VARS);
  if (!vars || vars->empty()) {
    fail(r->id, ERR_FAILED, "no oids in request");
    return;
  }
  if (r->version != 0 && r->version != 1 && r->version != 3) {
    fail(r->id, ERR_FAILED, "unsupported version");
    return;
  }
  // Checks every variable of a set before anything is sent, so that one bad value rejects the
  // whole set with a clear message.
  if (params.get(P_PDU, 0u) == 3) {
    SnmpValue v;
    for (const zl::message& m : *vars) {
      if (!typedValue(m, v)) {
        fail(r->id, ERR_FAILED, "a set needs a type and a value for every variable");
        return;
      }
    }
  }
  if (r->version == 3) {
    // Address, port, level, both protocols, name and both passwords form the key. A change in any
    // of them gives a separate engine with its own keys and discovery, while equal requests share
    // one.
    unsigned level = params.get(P_LEVEL, 0u);
    string key = r->target.str();
    char buf[64];
    snprintf(buf, sizeof buf, ":%u/%u/%u/%u/", unsigned(r->port), level, params.get(P_AUTHPROTO, 0u),
             params.get(P_PRIVPROTO, 0u));
    key += buf;
    key += params.get(P_NAME, string("quimbo"));
    key += "/";
    key += params.get(P_AUTHPASS, string());
    key += "/";
    key += params.get(P_PRIVPASS, string());
    Engine* e;
    map<string, Engine*>::iterator it = engines_.find(key);
    if (it != engines_.end()) {
      e = it->second;
    } else {
      e = new Engine;
      e->key = key;
      e->user.name = params.get(P_NAME, string("quimbo"));
      e->user.security = level > 2 ? 2 : level;
      e->user.authProto = params.get(P_AUTHPROTO, 0u);
      e->user.privProto = params.get(P_PRIVPROTO, 0u);
      e->user.authPass = params.get(P_AUTHPASS, string());
      e->user.privPass = params.get(P_PRIVPASS, string());
      engines_[key] = e;
      // Discovery: a plain reportable get without variables.
      Request* d = new Request;
      d->id = newId();
      d->discovery = true;
      d->engine = e;
      d->target = r->target;
      d->port = r->port;
      d->version = 3;
      // The discovery uses the tries and timeout of the request that caused it; requests that join
      // the wait later do not change them.
      d->triesLeft = r->triesLeft;
      d->timeoutMs = r->timeoutMs;
      pending_[d->id] = d;
      e->discoveryId = d->id;
      // The discovery counts as a user of the engine beside the request itself, which is counted
      // below.
      ++e->users;
      encode(*d);
      cout << kLog << "send report" << endl;
      transmit(*d);
    }
    e->lastUse = zl::getUptime();
    ++e->users;
    r->engine = e;
    if (!e->ready) {
      // A waiting request is neither encoded nor given a timer yet. Its own tries and timeout
      // start when handleReply() sends it after the discovery.
      e->waiting.push_back(r->id);
      return;
    }
  }
  if (!encode(*r)) {
    fail(r->id, ERR_FAILED, "cannot encode the request");
    return;
  }
  transmit(*r);
}

// Builds the datagram into r.bytes, which is replaced only on success; after a false return the
// earlier bytes are still there. For version 3 the engine must already be discovered unless this
// is the discovery itself.
bool SnmpClient::encode(Request& r) {
  OutStream o;
  o.enterSeq();
  unsigned level = 0;
  string salt;
  Engine* e = r.engine;
  if (r.version == 3) {
    o.writeInt(3);
    V3Params p;
    // handleReply() subtracts this one again to find the request, so both places must change
    // together.
    p.msgID = r.id + 1;
    p.msgMaxSize = 65507;
    p.msgSecurityModel = 3;
    unsigned char flags = 4;
    if (!r.discovery) {
      level = e->user.security;
      // Takes over the engine id and boots count from the last report; the fields that belong to
      // this message are then set again.
      p = e->params;
      p.msgID = r.id + 1;
      p.msgMaxSize = 65507;
      p.msgSecurityModel = 3;
      p.engineTime = uint32_t(int32_t(zl::getUptime()) + e->timeOffset);
      p.userName = e->user.name;
      p.contextEngineID = p.engineID;
      p.contextName = string();
      // The digest is computed over the whole message with this field zeroed, so zeros of the
      // final length hold its place.
      p.authParams = level >= 1 ? string(usm::kAuthParamsLen, '\0') : string();
      if (level == 2) {
        // The salt is needed twice, in the header here and for the encryption when the message is
        // sealed, and both must be the same value.
        salt = usm::makeSalt(e->user.privProto, p.engineBoots);
        if (salt.empty()) return false;
      }
      p.privParams = salt;
      // 4 asks for reports, 1 marks authentication and 2 encryption, so levels 0, 1 and 2 give 4,
      // 5 and 7.
      flags = (unsigned char)(4 | (level >= 1 ? 1 : 0) | (level == 2 ? 2 : 0));
    }
    p.msgFlags.assign(reinterpret_cast<const char*>(&flags), 1);
    o.writeV3Header(p);
    o.enterSeq((unsigned char)(ber::PDU_GET + (r.discovery ? 0 : r.params.get(P_PDU, 0u))));
    o.writeInt(r.id);
    // Error status and error index, which are zero in a request.
    o.writeInt(0);
    o.writeInt(0);
    o.enterSeq();
    // A discovery carries an empty variable list and is never sealed, since there are no keys for
    // the engine yet.
    if (r.discovery) {
      while (o.depth() > 1) o.exitSeq();
      while (o.depth() > 0) o.exitSeq();
      r.bytes = o.bytes;
      return true;
    }
  } else {
    o.writeInt(r.version);
    o.writeString(r.params.get(P_NAME, string("quimbo")));
    o.enterSeq((unsigned char)(ber::PDU_GET + r.params.get(P_PDU, 0u)));
    o.writeInt(r.id);
    o.writeInt(0);
    o.writeInt(0);
    o.enterSeq();
  }
  bool set = r.params.get(P_PDU, 0u) == 3;
  for (const zl::message& v : r.params.get(P_VARS, vector<zl::message>())) {
    o.enterSeq();
    if (!o.writeOid(oidOf(v))) return false;
    SnmpValue val;
    if (set) {
      if (!typedValue(v, val) || !encodeValue(o, val)) return false;
    } else {
      // A get or get-next still needs a value field in each variable, and NULL fills it.
      o.writeEmpty(ber::NUL);
    }
    o.exitSeq();
  }
  if (r.version == 3) {
    // Closes only the variable list and the PDU. The containers still open are left to
    // sealV3Message().
    o.exitSeq();
    o.exitSeq();
    V3Params& p = e->params;
    if (!sealV3Message(o, level, &e->user, p.engineBoots, uint32_t(int32_t(zl::getUptime()) + e->timeOffset), salt))
      return false;
  } else {
    while (o.depth() > 0) o.exitSeq();
  }
  r.bytes = o.bytes;
  return true;
}

// Sends the stored bytes and arms the next timeout. A resend repeats the same bytes and id, so a
// late answer to an earlier try is still accepted.
void SnmpClient::transmit(Request& r) {
  if (r.triesLeft == 0) {
    onTimeout(r.id);
    return;
  }
  --r.triesLeft;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(r.port);
  to.sin_addr.s_addr = r.target.addr;
  // A send error does not end the request. It is kept as the reason to report, and the timer still
  // leads to the next try.
  if (sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    r.lastError = strerror(errno);
  uint32_t id = r.id;
  // Rounds up to whole ticks: 3000 ms gives 300 and 15 ms gives 2.
  unsigned ticks = (r.timeoutMs + 9) / 10;
  // Captures the id and not the request, which may be freed before the timer function runs.
  r.timer = loop_->runner().addTimer(ticks, [this, id] {
    map<uint32_t, Request*>::iterator it = pending_.find(id);
    if (it == pending_.end()) return;
    // This timer has fired, so its handle is cleared before complete() could try to remove it.
    it->second->timer = 0;
    if (it->second->triesLeft == 0)
      onTimeout(id);
    else
      transmit(*it->second);
  });
}

// Ends a request whose tries are used up. If a send error or a rejected reply left a text in
// lastError, the caller gets that with ERR_FAILED instead of a plain timeout.
void SnmpClient::onTimeout(uint32_t id) {
  map<uint32_t, Request*>::iterator it = pending_.find(id);
  if (it == pending_.end()) return;
  Request* r = it->second;
  string why = r->lastError;
  if (r->discovery) {
    // Everything waiting on this engine fails the same way.
    Engine* e = r->engine;
    vector<uint32_t> waiting = e->waiting;
    e->waiting.clear();
    for (uint32_t w : waiting) {
      if (why.empty())
        fail(w, ERR_TIMEOUT, "timeout");
      else
        fail(w, ERR_FAILED, why);
    }
    // Must come before the erase below, because complete() looks the engine up by its key to give
    // back the discovery's use.
    fail(id, ERR_TIMEOUT, "timeout");
    engines_.erase(e->key);
    delete e;
    return;
  }
  if (why.empty())
    fail(id, ERR_TIMEOUT, "timeout");
  else
    fail(id, ERR_FAILED, why);
}

// Logs and completes with an error message. The log line comes first because complete() frees the
// request; an id no longer pending does nothing.
void SnmpClient::fail(uint32_t id, unsigned code, const string& text) {
  map<uint32_t, Request*>::iterator it = pending_.find(id);
  if (it != pending_.end()) cout << describe(*it->second) << text << endl;
  complete(id, zl::errorMsg(code, text));
}

// The one way out of pending_ apart from the destructor. The request is unlinked, its timer
// removed and its engine released before the callback runs, so the callback may start a new
// request.
void SnmpClient::complete(uint32_t id, const zl::message& result) {
  map<uint32_t, Request*>::iterator it = pending_.find(id);
  if (it == pending_.end()) return;
  Request* r = it->second;
  pending_.erase(it);
  if (r->timer) loop_->runner().removeTimer(r->timer);
  if (r->engine && !r->discovery) releaseEngine(r->engine);
  if (r->engine && r->discovery && engines_.find(r->engine->key) != engines_.end()) releaseEngine(r->engine);
  // Copied because the request that holds it is deleted first. A discovery has no callback, hence
  // the test below.
  Done done = r->done;
  delete r;
  if (done) done(result);
}

void SnmpClient::releaseEngine(Engine* e) {
  if (e->users) --e->users;
  // The idle time in maintain() counts from the end of the last request, not from its start.
  e->lastUse = zl::getUptime();
}

void SnmpClient::maintain() {
  uint32_t now = zl::getUptime();
  for (map<string, Engine*>::iterator it = engines_.begin(); it != engines_.end();) {
    Engine* e = it->second;
    // Pending requests point at their engine, so only one without users may go, and only after
    // more than 600 seconds idle. The next request with the same key then starts a new discovery.
    if (e->users == 0 && now - e->lastUse > 600) {
      it = engines_.erase(it);
      delete e;
    } else {
      ++it;
    }
  }
}

void SnmpClient::onReadable() {
  // Larger than the 65507 bytes that encode() announces as the maximum message size. One datagram
  // is read for each wake-up.
  unsigned char buf[65536];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n <= 0 || from.sin_family != AF_INET) return;
  handleReply(buf, unsigned(n), IPAddr{from.sin_addr.s_addr}, ntohs(from.sin_port));
}

// Takes the agent's engine id, boots and time from a report and makes the engine ready. It must
// run before encode(), which reads all of these and the keys.
void SnmpClient::processReport(Engine* e, const V3Params& p) {
  cout << kLog << "processReport" << endl;
  e->params = p;
  e->params.authParams = string();
  e->params.privParams = string();
  // Keeps the distance between the agent's clock and ours. An engine time of 5000 at uptime 200
  // gives 4800, so a message sent at uptime 260 carries 5060.
  e->timeOffset = int32_t(p.engineTime) - int32_t(zl::getUptime());
  // Deriving keys from passwords is slow and depends on the engine id, so it is repeated only when
  // that id changes. A report that only corrects the time keeps the keys.
  if (e->user.security >= 1 && e->user.keysEngine.compare(p.engineID) != 0) {
    e->user.authKey = usm::localizeKey(usm::passwordToKey(e->user.authPass, e->user.authProto), p.engineID,
                                       e->user.authProto);
    // The privacy key is derived with the authentication protocol's hash too, as USM defines it.
    if (e->user.security == 2)
      e->user.privKey = usm::localizeKey(usm::passwordToKey(e->user.privPass, e->user.authProto), p.engineID,
                                         e->user.authProto);
    e->user.keysEngine = p.engineID;
  }
  e->ready = true;
}

// Matches one datagram to its request and completes, resends or ignores it. Many mismatches only
// set lastError and return, so the request stays pending and a proper answer or another try can
// still succeed.
void SnmpClient::handleReply(const unsigned char* data, unsigned len, IPAddr from, uint16_t port) {
  InStream in(data, len);
  int version = in.getVersion();
  if (version < 0) {
    cout << kLog << "recv from " << from.str() << ": no version" << endl;
    return;
  }
  Request* r = nullptr;
  V3Params p;
  if (version == 3) {
    if (!in.readV3Header(p)) {
      cout << kLog << "recv from " << from.str() << ": bad v3 info" << endl;
      return;
    }
    // Version 3 is matched by message id before the PDU is read, because the request's engine
    // holds the keys needed to read it. Versions 0 and 1 are matched further down by request id.
    map<uint32_t, Request*>::iterator it = pending_.find(p.msgID - 1);
    if (it == pending_.end()) {
      cout << kLog << "recv from " << from.str() << ": unknown v3 id" << endl;
      return;
    }
    r = it->second;
  }
  if (r && (r->target != from || r->port != port)) {
    // Only the agent asked may answer.
    r->lastError = "reply from another address or port";
    cout << kLog << "recv from " << from.str() << ": " << r->lastError << endl;
    return;
  }
  string community;
  if (version == 0 || version == 1) {
    if (!in.readString(community)) {
      cout << kLog << "recv from " << from.str() << ": no community" << endl;
      return;
    }
  } else if (version == 3) {
    Engine* e = r->engine;
    unsigned level = in.level();
    if (level >= 1) {
      // The digest covers the bytes as received, so it is checked before replaceTail() below puts
      // decrypted data in their place.
      if (e->user.authKey.empty() ||
          !usm::verify(e->user.authKey, e->user.authProto, in.bytes(), p.authOffset)) {
        r->lastError = "authentication failed";
        cout << kLog << "recv: " << r->lastError << endl;
        return;
      }
      if (level == 2) {
        // Remembers where the encrypted string begins, so the plain data can replace it there and
        // the reads that follow work as for an unencrypted message.
        unsigned start = in.pos();
        string enc;
        vector<unsigned char> plain;
        if (!in.readString(enc) ||
            !usm::crypt(false, e->user.privProto, e->user.privKey, p.engineBoots, p.engineTime, p.privParams,
                        vector<unsigned char>(enc.begin(), enc.end()), plain)) {
          r->lastError = "decryption error";
          cout << kLog << "recv: " << r->lastError << endl;
          return;
        }
        in.replaceTail(start, plain);
      }
      if (!in.readScopedHeader(p)) {
        r->lastError = "decryption error";
        return;
      }
    }
  } else {
    cout << kLog << "recv from " << from.str() << ": unsupported version " << version << endl;
    return;
  }
  // Read before enterSeq() steps past it; it later tells a report from a response.
  int tag = in.peekTag();
  uint32_t reqId = 0, status = 0, index = 0;
  if (in.enterSeq() < 0 || !in.readU32(reqId)) {
    cout << kLog << "recv from " << from.str() << ": no request id" << endl;
    return;
  }
  if (!r) {
    map<uint32_t, Request*>::iterator it = pending_.find(reqId);
    // Answers to requests already completed, such as duplicates after a resend, end here silently.
    if (it == pending_.end()) return;
    r = it->second;
    if (r->target != from || r->port != port) {
      r->lastError = "reply from another address or port";
      cout << kLog << "recv from " << from.str() << ": " << r->lastError << endl;
      return;
    }
  }
  if (unsigned(version) != r->version) {
    char b[64];
    snprintf(b, sizeof b, "wrong version received (%u != %u)", unsigned(version), r->version);
    r->lastError = b;
    return;
  }
  if (!in.readU32(status) || !in.readU32(index)) {
    r->lastError = "no error status";
    return;
  }
  if (version != 3 && community.compare(r->params.get(P_NAME, string("quimbo"))) != 0) {
    r->lastError = "community mismatch";
    return;
  }
  // Kept apart because complete() and fail() free the request.
  uint32_t id = r->id;
  if (tag == ber::PDU_REPORT && version == 3) {
    Engine* e = r->engine;
    // The counter that says why.
    Oid oid;
    string why = "report";
    // For 1.3.6.1.6.3.15.1.1.2.0 the size is 11 and oid[9] is 2, which picks the time window text.
    // Another OID leaves the plain "report".
    if (in.enterSeq() >= 0 && in.enterSeq() >= 0 && in.readOid(oid) && oid.size() == 11 &&
        oid.startsWith(Oid("1.3.6.1.6.3.15.1.1")) && oid[9] >= 1 && oid[9] <= 6)
      why = kUsmErrors[oid[9] - 1];
    bool discovery = r->discovery;
    // The clock of a known engine is corrected only by a report that passed the digest check
    // above.
    bool timeSync = oid.size() == 11 && oid[9] == 2 && !discovery && in.level() >= 1;
    if (discovery || timeSync) {
      processReport(e, p);
      if (discovery) {
        // Frees the discovery request. The engine stays, since complete() only lowers its use
        // count.
        complete(id, zl::message());
        vector<uint32_t> waiting = e->waiting;
        e->waiting.clear();
        for (uint32_t w : waiting) {
          // Looked up again by id, as a callback run earlier in this loop may have changed
          // pending_.
          map<uint32_t, Request*>::iterator it = pending_.find(w);
          if (it == pending_.end()) continue;
          if (!encode(*it->second)) {
            fail(w, ERR_FAILED, "cannot encode the request");
            continue;
          }
          transmit(*it->second);
        }
      } else if (encode(*r)) {
        // Once more with the agent's time.
        if (r->timer) loop_->runner().removeTimer(r->timer);
        r->timer = 0;
        ++r->triesLeft;
        transmit(*r);
      }
      return;
    }
    fail(id, ERR_FAILED, why);
    return;
  }
  // Other PDU types do not end the request; it waits on for a real response.
  if (tag != ber::PDU_RESPONSE) {
    char b[32];
    snprintf(b, sizeof b, "unexpected msg %u", unsigned(tag));
    r->lastError = b;
    return;
  }
  if (status != 0) {
    fail(id, ERR_FAILED, mib::errorName(status));
    return;
  }
  zl::message result;
  vector<zl::message>& out = result.ref(P_VARS);
  if (in.enterSeq() >= 0) {
    while (!in.atEnd()) {
      Oid oid;
      unsigned char vt;
      // Points to the undecoded value, which resultVar() copies or decodes into the message.
      const unsigned char* c;
      unsigned vl;
      if (in.enterSeq() < 0 || !in.readOid(oid) || !in.readAny(vt, c, vl)) {
        fail(id, ERR_FAILED, "no obj oid");
        return;
      }
      // Leaves this variable's sequence, so that atEnd() and the next enterSeq() work on the list
      // again.
      in.exitSeq();
      zl::message m;
      const char* error = nullptr;
      // One unreadable value fails the whole request; the variables already decoded are not
      // delivered.
      if (!resultVar(oid, vt, c, vl, m, &error)) {
        cout << kLog << "recv: " << error << endl;
        fail(id, ERR_FAILED, "bad value");
        return;
      }
      out.push_back(m);
    }
  }
  complete(id, result);
}
