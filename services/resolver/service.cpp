/*
 * Wires the DNS service together and turns its configuration into running state. A settings record
 * that passes SettingsHolder::check goes on to ResolverLooper::applySettings, which fills the
 * resolver's config, rebuilds the upstream list and reopens the listeners; a dynamic server added
 * or removed takes the shorter way through updateServers. The resolver, cache, DoH pool and tables
 * reach each other through hooks that the looper's constructor installs. Lookup requests from the
 * bus are handed to the resolver and answered later through its replyBus hook. The constructor
 * only connects the parts, so start() has to follow to register handlers, load the tables and arm
 * the clock.
 */
#include "services/resolver/service.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "core/iostream.h"
#include "core/sstream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/table_core.h"
#include "platform/qmsg/util.h"
#include "services/resolver/memlimit.h"

// ResolverLooper::tick polls and clears this; volatile makes each tick read the value again, since
// a signal handler changes it behind the loop's back.
volatile int gResolverLeaveAsked = 0;

// Topic numbers of the platform's topic file: the DNS service's own topic
// and the level topics.
static const unsigned kTopicDns = 65, kTopicWarning = 2, kTopicError = 3, kTopicPacket = 6;
// Each topic list ends with 0.
static const unsigned kSvcTopics[] = {kTopicDns, 0};
static const unsigned kErrTopics[] = {kTopicDns, kTopicError, 0};
static const unsigned kWarnTopics[] = {kTopicDns, kTopicWarning, 0};
static const unsigned kPktTopics[] = {kTopicDns, kTopicPacket, 0};

// ResolverSettings::load reads field 10 back but ignores field 11, which appears in replies and in
// the holder's permanent data.
static const zl::message_array_id kServers(10);
static const zl::message_array_id kDynamicServers(11);

// --- settings record ---

static zl::message serverMessage(const UpstreamServer& s) {
  // The field numbers and types match DynServer::save, so static and dynamic servers look alike in
  // a message.
  zl::message m;
  m.set(zl::be32_id(1), s.v4);
  m.set(zl::addr6_id(2), s.v6);
  m.set(zl::u32_id(3), s.flags);
  return m;
}

static UpstreamServer serverFrom(const zl::message& m) {
  UpstreamServer s;
  s.v4 = m.getIPAddr(zl::be32_id(1));
  s.v6 = m.get(zl::addr6_id(2), IPAddr6{});
  s.flags = m.get(zl::u32_id(3), 0u);
  return s;
}

static bool hasAddress(const UpstreamServer& s) { return s.v4.addr || !s.v6.empty(); }

// The older form: one server in an IPv4 field, or in an IPv6 field when it
// has no IPv4 address.
static void saveOldServer(zl::message& msg, const UpstreamServer& s, unsigned f4, unsigned f6) {
  // A server with both addresses keeps only the IPv4 one in this form; the list in field 10
  // carries the full pair.
  if (s.v4.addr || s.v6.empty())
    msg.set(zl::be32_id(f4), s.v4);
  else
    msg.set(zl::addr6_id(f6), s.v6);
}

// SAVE_STORE marks a save to the store: the dynamic servers and the memory figure are run-time
// state and are left out of it.
void ResolverSettings::save(zl::message& msg, unsigned flags) const {
  vector<zl::message> list;
  for (const UpstreamServer& s : statics) list.push_back(serverMessage(s));
  msg.set(kServers, list);
  if (!(flags & SAVE_STORE)) {
    vector<zl::message> dyn;
    for (const UpstreamServer& s : dynamics) dyn.push_back(serverMessage(s));
    msg.set(kDynamicServers, dyn);
  }
  // The first two static servers are written a second time in the older fields; on load the list
  // in field 10 wins when both are there.
  if (statics.size() > 0) saveOldServer(msg, statics[0], 1, 7);
  if (statics.size() > 1) saveOldServer(msg, statics[1], 2, 8);
  msg.set(zl::bool_id(3), remote);
  msg.set(zl::u32_id(4), cacheKiB);
  msg.set(zl::u32_id(6), maxTtl);
  msg.set(zl::u32_id(9), maxUdp);
  msg.set(zl::u32_id(12), serverTimeoutMs);
  msg.set(zl::u32_id(13), totalTimeoutMs);
  msg.set(zl::u32_id(14), maxQueries);
  msg.set(zl::u32_id(15), maxTcp);
  msg.set(zl::string_id(16), dohUrl);
  msg.set(zl::bool_id(17), dohVerify);
  msg.set(zl::u32_id(18), dohConnections);
  msg.set(zl::u32_id(19), dohQueries);
  msg.set(zl::u32_id(20), dohTimeoutMs);
  msg.set(zl::u32_id(21), addrListExtra);
  if (!(flags & SAVE_STORE)) {
    // Reports the memory in use, capped at the configured size: with cacheKiB 2048 and 3000 KiB in
    // use, field 5 says 2048.
    size_t used = heapBytesInUse() / 1024;
    msg.set(zl::u32_id(5), used < cacheKiB ? uint32_t(used) : cacheKiB);
  }
}

// A missing field keeps its current value, so a message that names one setting changes only that
// one. The server list is the exception to field-by-field merging: whichever form is present
// replaces the whole list.
void ResolverSettings::load(const zl::message& msg, unsigned) {
  if (msg.has(zl::be32_id(1)) || msg.has(zl::be32_id(2))) {
    statics.clear();
    for (unsigned i = 0; i < 2; ++i) {
      UpstreamServer s;
      s.v4 = msg.getIPAddr(zl::be32_id(i ? 2 : 1));
      // An IPv6 field takes the place of the IPv4 address in the same slot, so a server from the
      // older form has one address, not two.
      if (const IPAddr6* a6 = msg.find(zl::addr6_id(i ? 8 : 7))) {
        s.v4 = IPAddr{0};
        s.v6 = *a6;
      }
      // An unused slot yields no address and is skipped; with only field 2 set, that server
      // becomes statics[0].
      if (hasAddress(s)) statics.push_back(s);
    }
  }
  // Read after the older fields so that it overrides them. A list that is present but empty
  // removes the static servers.
  if (const vector<zl::message>* list = msg.find(kServers)) {
    statics.clear();
    for (const zl::message& m : *list) statics.push_back(serverFrom(m));
  }
  remote = msg.get(zl::bool_id(3), remote);
  cacheKiB = msg.get(zl::u32_id(4), cacheKiB);
  maxTtl = msg.get(zl::u32_id(6), maxTtl);
  maxUdp = msg.get(zl::u32_id(9), maxUdp);
  serverTimeoutMs = msg.get(zl::u32_id(12), serverTimeoutMs);
  totalTimeoutMs = msg.get(zl::u32_id(13), totalTimeoutMs);
  maxQueries = msg.get(zl::u32_id(14), maxQueries);
  maxTcp = msg.get(zl::u32_id(15), maxTcp);
  if (const string* u = msg.find(zl::string_id(16))) dohUrl = *u;
  dohVerify = msg.get(zl::bool_id(17), dohVerify);
  dohConnections = msg.get(zl::u32_id(18), dohConnections);
  dohQueries = msg.get(zl::u32_id(19), dohQueries);
  dohTimeoutMs = msg.get(zl::u32_id(20), dohTimeoutMs);
  addrListExtra = msg.get(zl::u32_id(21), addrListExtra);
}

SettingsHolder::SettingsHolder(ResolverLooper& looper, const char* storePath) : AHolder(storePath), looper_(looper) {}

void SettingsHolder::copyObject(Object* dst, const Object* src) {
  *static_cast<ResolverSettings*>(dst) = *static_cast<const ResolverSettings*>(src);
}

// Applies the settings as well as checking them. applySettings comes last, after every test has
// passed, so a refused record leaves the running service untouched.
zl::message SettingsHolder::check(Object* before, Object* now) {
  ResolverSettings& s = *static_cast<ResolverSettings*>(now);
  if (s.maxUdp < 64) return zl::failedMsg("max-udp-packet-size must be >= 64");
  if (s.serverTimeoutMs == 0 || s.totalTimeoutMs == 0) return zl::failedMsg("timeouts have to be > 0");
  if (s.dohConnections == 0) return zl::failedMsg("DoH workers have to be > 0");
  if (s.dohQueries == 0) return zl::failedMsg("DoH concourrent queries have to be > 0");
  looper_.applySettings(s, static_cast<const ResolverSettings*>(before));
  return zl::message();
}

zl::message SettingsHolder::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != 5) return AHolder::cmdUnknown(req, cmd);
  // A request without the disabled field counts as disabled, so the hotspot listeners open only on
  // an explicit false.
  bool disabled = req.get(STD_DISABLED, true);
  uint32_t port = req.get(zl::u32_id(8), 0u);
  looper_.setHotspot(!disabled, uint16_t(port));
  return zl::message();
}

void SettingsHolder::savePermData(zl::message& data) {
  cout << "save perm data" << endl;
  vector<zl::message> list;
  // Each saved object has to carry its id, because loadPermData drops entries without one.
  for (Object* o : looper_.dynServers.objects()) list.push_back(looper_.dynServers.saveObject(o, SAVE_DEFAULT));
  data.set(kDynamicServers, list);
}

void SettingsHolder::loadPermData(const zl::message& data) {
  cout << "load perm data" << endl;
  const vector<zl::message>* list = data.find(kDynamicServers);
  if (!list) return;
  for (const zl::message& m : *list) {
    DynServer* d = new DynServer;
    d->load(m, 0);
    unsigned id = m.get(STD_ID, 0u);
    // The table takes over d only when it accepts it. With id 0, or when addWithId refuses, d is
    // still owned here and must be deleted.
    if (!id || !looper_.dynServers.addWithId(d, id, false)) delete d;
  }
}

// --- dynamic servers ---

void DynServer::save(zl::message& msg, unsigned) const {
  msg.set(zl::be32_id(1), v4);
  msg.set(zl::addr6_id(2), v6);
  msg.set(zl::u32_id(3), flags);
}

void DynServer::load(const zl::message& msg, unsigned) {
  if (msg.has(zl::be32_id(1))) v4 = msg.getIPAddr(zl::be32_id(1));
  v6 = msg.get(zl::addr6_id(2), v6);
  flags = msg.get(zl::u32_id(3), flags);
}

void DynServerTable::copyObject(Object* dst, const Object* src) {
  *static_cast<DynServer*>(dst) = *static_cast<const DynServer*>(src);
}

// A server without an address would take a place in the active list and yield no nameserver line.
zl::message DynServerTable::checkAdd(Object* obj) {
  DynServer* d = static_cast<DynServer*>(obj);
  if (!d->v4.addr && d->v6.empty()) return zl::failedMsg("no server address");
  return zl::message();
}

// Entries cannot be edited in place: a change means removing the server and adding a new one.
zl::message DynServerTable::checkSet(Object*, Object*) { return zl::errorMsg(ERR_NOTIMP, ""); }
// The rebuild reads the table's object list, so it runs from the after hooks and not from the
// checks.
void DynServerTable::afterAdd(Object*) { looper_.updateServers(true); }
void DynServerTable::afterRemove(Object*) { looper_.updateServers(true); }

// --- looper ---

ResolverLooper::ResolverLooper()
    : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
      resolver(cache, runner()),
      doh(resolver, dohThrottle),
      addrList(this, [this]() -> uint32_t { return settings.object() ? settings.settings().addrListExtra : 0; }),
      settings(*this),
      statics(cache),
      dynServers(*this),
      adlist(blocks),
      svcLog_(kSvcTopics),
      errLog_(kErrTopics),
      warnLog_(kWarnTopics, &cout),
      pktLog_(kPktTopics) {
  set_policy(3, 0x200);
  set_policy(6, 0x200);
  set_policy(4, 0x200);

  // Starting value until applySettings sizes the cache from the settings record.
  cache.setLimit(102400);
  cache.startMaintenance();
  ResolverLooper* self = this;
  // Counterpart of feedAddressList below: the resolver's hook puts an address on a list, the
  // cache's hook takes it off.
  cache.setAddressListHook([self](const string& list, const IPAddr6& a, const string& name) {
    self->addrList.remove(list, a, name);
  });

  resolver.lookupStatic = [self](const DnsName& n, uint16_t t, vector<DnsRecord>& out) {
    return self->statics.lookupStatic(n, t, out);
  };
  // No text is made for names while no block list holds any.
  resolver.isBlocked = [self](const DnsName& n, bool count) {
    return self->blocks.nameCount() && self->blocks.isBlocked(nameToPlainText(n), count);
  };
  resolver.startDoh = [self](DnsRequest& r) { self->doh.startDoh(r); };
  resolver.notifyResolve = [self](const DnsRequest& r, const ClientKey& key) {
    // Without subscribers, no message is built and the name is not turned into text for each
    // query.
    if (!self->resolveSubscribers_) return;
    zl::message m;
    m.set(SYS_CMD, 6u);
    m.set(zl::string_id(3), nameToPlainText(r.name));
    // One address field is sent, never both: IPv4 when the key has it, otherwise IPv6.
    if (key.v4.addr)
      m.set(zl::be32_id(4), key.v4);
    else
      m.set(zl::addr6_id(10), key.v6);
    self->sendNotify(m);
  };
  resolver.feedAddressList = [self](const string& list, const IPAddr6& a, uint32_t ttl, const string& name) {
    self->addrList.add(list, a, ttl, name);
  };
  resolver.replyBus = [self](const zl::message& req, zl::message reply) { self->replyMessage(req, reply); };
  resolver.serviceLog = [self] { return self->serviceLog(); };
  resolver.errorLog = [self] { return self->errorLog(); };
  resolver.packetLog = [self] { return self->packetLog(); };
  resolver.cacheFullLog = [self](const char* text) { self->cacheThrottle.write(self->errorLog(), string(text)); };

  doh.errorLog = [self] { return self->errorLog(); };
  doh.warningLog = [self] { return self->warningLog(); };

  // The names of the block lists take at most the cache size on their own.
  blocks.byteLimit = [self] { return self->cache.limit(); };
  blocks.serviceLog = [self] { return self->serviceLog(); };
  blocks.errorLog = [self] { return self->errorLog(); };

  // StaticTable::report works out whether leaving is allowed and the listener is told here, so the
  // two classes need not know each other.
  statics.setLeaveListener([self](bool allowed) { self->resolver.listener().setLeaveAllowed(allowed); });

  dohThrottle.setHold(1000);
  cacheThrottle.setHold(1000);
  clock_.setCallback([self] { self->tick(); });
}

ResolverLooper::~ResolverLooper() { stop(); }

// Order matters here. The cache gets the current time before the tables load, since loading static
// entries can put records in it, and the handlers are registered before their tables are
// initialised.
void ResolverLooper::start() {
  cache.setNow(uint32_t(time(nullptr)));
  srand(unsigned(time(nullptr)));
  // The pool exists before the settings apply (50 queued requests).
  doh.configurePool(string(), false, 5, 50, 5000);
  // The listeners open once the settings are loaded, so remote requests are
  // never served before the configured values apply.
  addHandler(2, &settings);
  addHandler(1, &cache.table());
  addHandler(3, &statics);
  addHandler(4, &dynServers);
  addHandler(5, &adlist);
  settings.init();
  statics.init();
  adlist.init();
  // Arms only the first tick; tick() starts the timer again at its end.
  clock_.start(100);
}

// The destructor calls this too, so it may run a second time after an explicit stop.
void ResolverLooper::stop() {
  clock_.stop();
  resolver.listener().closeAll();
}

void ResolverLooper::tick() {
  cache.setNow(uint32_t(time(nullptr)));
  if (gResolverLeaveAsked) {
    // Cleared before acting, so a request that arrives during setupLeave is kept for the next
    // tick. The leave itself runs in the loop, outside the signal handler.
    gResolverLeaveAsked = 0;
    cout << "lets leave" << endl;
    setupLeave(100);
  }
  clock_.start(100);
}

// Null means muted, so callers test the pointer before writing. warningLog is the one stream here
// that is never null.
ostream* ResolverLooper::serviceLog() { return svcLog_.muted() ? nullptr : &svcLog_; }
ostream* ResolverLooper::errorLog() { return errLog_.muted() ? nullptr : &errLog_; }
ostream* ResolverLooper::warningLog() { return &warnLog_; }
ostream* ResolverLooper::packetLog() { return pktLog_.muted() ? nullptr : &pktLog_; }

// Brings the running service in line with `s`. The limits and the server list are set before the
// listeners reopen, so the first query already meets the new values. `before` is null when there
// is no earlier record.
void ResolverLooper::applySettings(const ResolverSettings& s, const ResolverSettings* before) {
  ResolverConfig& c = resolver.config;
  c.maxConcurrentQueries = s.maxQueries;
  c.queryServerTimeoutMs = s.serverTimeoutMs;
  c.queryTotalTimeoutMs = s.totalTimeoutMs;
  c.maxUdp = s.maxUdp;
  c.dohUrlSet = !s.dohUrl.empty();
  c.dohHost = http::Uri(s.dohUrl).host;
  resolver.listener().setMaxTcpSessions(s.maxTcp);
  cache.setMaxTtl(s.maxTtl);
  // The settings object being applied may not be the holder's record yet
  // (a change is checked before it is kept), so the server update reads the
  // static list from `s`.
  const_cast<ResolverSettings&>(s).dynamics.clear();
  // Passes false because the record is still being checked; a change notice now would be early.
  updateServersFrom(const_cast<ResolverSettings&>(s), false);
  cache.setSizeKiB(s.cacheKiB);
  // This reopens the sockets on every accepted change, whichever setting it was, so waiting
  // clients and TCP sessions end with it.
  resolver.listener().startListeners(hotspotOn_, s.remote, hotspotPort_, s.maxUdp);
  // The pool is rebuilt only for a first record or when one of its own five settings differs;
  // other changes leave it running.
  if (!before || before->dohUrl != s.dohUrl || before->dohVerify != s.dohVerify ||
      before->dohConnections != s.dohConnections || before->dohQueries != s.dohQueries ||
      before->dohTimeoutMs != s.dohTimeoutMs)
    doh.configurePool(s.dohUrl, s.dohVerify, s.dohConnections, s.dohQueries, s.dohTimeoutMs);
}

// Gives "[<v4,v6,flags>, <v4,v6,flags>]" for the console line of updateServersFrom, and "[]" for
// an empty list.
static string serverListText(const vector<UpstreamServer>& list) {
  ostringstream os;
  os << "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) os << ", ";
    os << "<" << list[i].v4.str() << "," << list[i].v6.str(false) << "," << list[i].flags << ">";
  }
  os << "]";
  return os.str();
}

// Does nothing before a settings record exists; applySettings builds the list once there is one.
void ResolverLooper::updateServers(bool announce) {
  if (settings.object()) updateServersFrom(settings.settings(), announce);
}

// Computes the active servers from the static list in `s` and the dynamic table, and stores the
// dynamic servers in use back into s.dynamics. resolver.servers and resolv.conf are both written
// from the same result, so they agree.
void ResolverLooper::updateServersFrom(ResolverSettings& s, bool announce) {
  vector<UpstreamServer> all, exclusive;
  for (Object* o : dynServers.objects()) {
    const DynServer* d = static_cast<const DynServer*>(o);
    UpstreamServer u;
    u.v4 = d->v4;
    u.v6 = d->v6;
    u.flags = d->flags;
    all.push_back(u);
    if (d->flags & 1) exclusive.push_back(u);
  }
  // One exclusive server is enough to shut out the static servers and the other dynamic ones. With
  // two static servers and dynamic ones flagged 0 and 1, the active list holds just the last.
  bool excl = !exclusive.empty();
  s.dynamics = excl ? exclusive : all;
  cout << "udpate servers " << (excl ? 1 : 0) << " " << serverListText(s.statics) << " "
       << serverListText(s.dynamics) << endl;
  vector<UpstreamServer> active;
  if (!excl)
    for (const UpstreamServer& u : s.statics) active.push_back(u);
  for (const UpstreamServer& u : s.dynamics) active.push_back(u);
  resolver.servers = active;

  string text;
  for (const UpstreamServer& u : active) {
    // A server with both addresses gives two lines, IPv4 first.
    if (u.v4.addr) text += "nameserver " + u.v4.str() + "\n";
    if (!u.v6.empty()) text += "nameserver " + u.v6.str(false) + "\n";
  }
  string path = zl::rootPath("/rw/resolv.conf");
  zl::ensureParentDirs(path.c_str());
  if (!zl::writeFile(path, text)) {
    // Taken at once, because the console output below may change errno.
    int e = errno;
    cout << "could not write /rw/resolv.conf: " << strerror(e) << endl;
    if (ostream* err = errorLog()) *err << "could not write /rw/resolv.conf: " << strerror(e) << endl;
  }
  if (announce) settings.changed(false);
}

// The values are kept in members so that later settings changes reopen the listeners with the same
// hotspot state.
void ResolverLooper::setHotspot(bool on, uint16_t port) {
  hotspotOn_ = on;
  hotspotPort_ = port;
  restartListeners();
}

void ResolverLooper::restartListeners() {
  // Before the settings are loaded nothing opens; applySettings later picks up the stored hotspot
  // values.
  if (!settings.object()) return;
  const ResolverSettings& s = settings.settings();
  resolver.listener().startListeners(hotspotOn_, s.remote, hotspotPort_, s.maxUdp);
}

// Commands 3 and 6 look up a name as A or AAAA, and command 4 looks up the PTR name of an IPv4
// address. Bad input is answered right away; otherwise the request travels with the lookup and
// noReply() keeps the bus from answering before the resolver does.
zl::message ResolverLooper::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 3 || cmd == 6) {
    const string* name = req.find(zl::string_id(3));
    if (!name) return zl::errorMsg(0xfe0005, "no name");
    bool console = false;
    // The path may be empty, so that is tested before its first element is read.
    if (const vector<unsigned>* from = req.find(SYS_FROM)) console = !from->empty() && (*from)[0] == 48;
    cout << (cmd == 3 ? "cmd_resolve: " : "cmd_resolve6: ") << *name << endl;
    DnsName dn;
    if (!nameFromText(string_view(name->data(), name->size()), dn)) return zl::failedMsg("bad name");
    cout << "xxx: " << zl::hexdump(dn.block(), dn.blockSize(), 16) << endl;
    IPAddr server = req.getIPAddr(zl::be32_id(1));
    IPAddr6 server6 = req.get(zl::addr6_id(9), IPAddr6{});
    uint32_t port = req.get(zl::u32_id(2), 53u);
    resolver.startLocalRequest(req, dn, cmd == 3 ? DnsType::A : DnsType::AAAA, server, server6, uint16_t(port),
                               console);
    return noReply();
  }
  if (cmd == 4) {
    if (!req.has(zl::be32_id(4))) return zl::errorMsg(0xfe0005, "no address");
    IPAddr a = req.getIPAddr(zl::be32_id(4));
    cout << "cmd_reverse: " << a.str() << endl;
    DnsName dn = reverseName4(a);
    IPAddr server = req.getIPAddr(zl::be32_id(1));
    IPAddr6 server6 = req.get(zl::addr6_id(9), IPAddr6{});
    uint32_t port = req.get(zl::u32_id(2), 53u);
    resolver.startLocalRequest(req, dn, DnsType::PTR, server, server6, uint16_t(port), false);
    return noReply();
  }
  return zl::Looper::cmdUnknown(req, cmd);
}

void ResolverLooper::subscriptionAdded(const zl::Subscription& sub) {
  // Only code 6 counts, the same number the notifyResolve hook sends as its command.
  if (sub.code != 6) return;
  ++resolveSubscribers_;
  cout << resolveSubscribers_ << " subscribed to RESOLVE notifies" << endl;
}

void ResolverLooper::subscriptionRemoved(const zl::Subscription& sub) {
  if (sub.code != 6) return;
  // The counter is unsigned: going below 0 would wrap to a huge value and keep the notifications
  // on.
  if (resolveSubscribers_) --resolveSubscribers_;
  cout << "unsubscribed from RESOLVE notifies, " << resolveSubscribers_ << " left" << endl;
}
