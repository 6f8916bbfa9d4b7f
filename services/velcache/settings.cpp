/*
 * Turns the proxy's configuration into keyed messages and back, validates a new record and brings
 * the running proxy into line with it. A changed record goes through check, which may complete it,
 * offers the cache keys to the cache and then calls apply. apply compares the new record with the
 * previous one and with the live configuration to decide which listeners to stop, start or leave
 * alone. The same handler answers queries with counters and a paged list of connections, each
 * identified by its file descriptor.
 */
#include "services/velcache/settings.h"

#include <malloc.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/devmode.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/velcache/cache.h"
#include "services/velcache/user_files.h"

namespace {

const zl::bool_id K_ENABLED(1);
const zl::u32_array_id K_PORTS(2);
const zl::be32_id K_PARENT4(3);
const zl::addr6_id K_PARENT6(22);
const zl::u32_id K_PARENT_PORT(4);
const zl::u32_id K_MAX_CLIENTS(5);
const zl::u32_id K_MAX_SERVERS(6);
const zl::string_id K_ADMIN(9);
const zl::bool_id K_SERIALISE(18);
const zl::bool_id K_IGNORE_NO_CACHE(19);
const zl::message_array_id K_SOURCES(27);
const zl::be32_id K_SRC4(8);
const zl::addr6_id K_SRC6(23);
const zl::bool_id K_HIDE_CLIENT(28);

// Cache settings carried in the same record.
const zl::u32_id C_TOTAL_OLD(11);
const zl::u32_id C_TOTAL(12);
const zl::bool_id C_DISK(13);
const zl::string_id C_PATH(14);
const zl::u32_id C_LIFETIME(17);
const zl::u32_id C_DSCP(24);
const zl::u32_id C_MAX_OBJECT(26);

// The IPv4 part sits in bytes 12 to 15 and is copied as stored, so the word keeps the address's
// byte order and no alignment is required.
uint32_t v4word(const IPAddr6& a) {
  uint32_t w;
  memcpy(&w, a.b + 12, 4);
  return w;
}

// A key absent from the source leaves the target as it was, so a partial record overrides just the
// keys it carries.
template <class Id>
void copyField(zl::message& to, const zl::message& from, Id id) {
  if (from.has(id)) to.set(id, from.get(id));
}

}  // namespace

// Flag value 1 or 4 writes the proxy's own keys, and the cache keys need 4. With neither set the
// message is left as it came.
void ProxySettings::save(zl::message& m, unsigned flags) const {
  bool settingsKeys = (flags & 1) || (flags & 4);
  if (settingsKeys) {
    m.set(K_ENABLED, cfg.enabled);
    vector<zl::message> src;
    // Each source becomes a nested message with a single address key; load tells the family by
    // which key is present.
    for (const IPAddr6& a : cfg.sources) {
      zl::message e;
      if (a.isIPv4())
        e.set(K_SRC4, v4word(a));
      else
        e.set(K_SRC6, a);
      src.push_back(std::move(e));
    }
    m.set(K_SOURCES, src);
    m.set(K_PORTS, cfg.ports);
    if (cfg.parent.isIPv4())
      m.set(K_PARENT4, v4word(cfg.parent));
    else
      m.set(K_PARENT6, cfg.parent);
    m.set(K_PARENT_PORT, uint32_t(cfg.parentPort));
    m.set(K_MAX_CLIENTS, cfg.maxClients);
    m.set(K_MAX_SERVERS, cfg.maxServers);
    m.set(K_ADMIN, cfg.admin);
    m.set(K_SERIALISE, cfg.serialise);
    m.set(K_IGNORE_NO_CACHE, cfg.ignoreNoCache);
    m.set(K_HIDE_CLIENT, cfg.hideClient);
  }
  if (flags & 4) {
    copyField(m, cacheCfg, C_TOTAL_OLD);
    copyField(m, cacheCfg, C_TOTAL);
    copyField(m, cacheCfg, C_DISK);
    copyField(m, cacheCfg, C_LIFETIME);
    copyField(m, cacheCfg, C_DSCP);
    copyField(m, cacheCfg, C_MAX_OBJECT);
    if (const string* p = cacheCfg.find(C_PATH)) {
      // Replies give the path without a leading "/".
      bool store = flags & SAVE_STORE;
      // "/disk/web" is answered as "disk/web" but stored unchanged. The empty test comes before
      // the look at the first character.
      m.set(C_PATH, !store && !p->empty() && (*p)[0] == '/' ? p->substr(1) : *p);
    }
  }
}

// Merges rather than replaces: a missing key keeps the current value, and flags plays no part. A
// source list that is present replaces the old one whole, even when it is empty, in which case
// check fills in a wildcard.
void ProxySettings::load(const zl::message& m, unsigned flags) {
  cfg.enabled = m.get(K_ENABLED, cfg.enabled);
  if (const vector<zl::message>* src = m.find(K_SOURCES)) {
    cfg.sources.clear();
    for (const zl::message& e : *src) {
      IPAddr6 a;
      memset(&a, 0, sizeof a);
      if (e.has(K_SRC4))
        a.setIPv4(e.get(K_SRC4, 0u));
      else
        a = e.get(K_SRC6, a);
      cfg.sources.push_back(a);
    }
  }
  if (const vector<uint32_t>* p = m.find(K_PORTS)) cfg.ports = *p;
  // If a record carries both parent keys, the IPv4 one wins.
  if (m.has(K_PARENT4))
    cfg.parent.setIPv4(m.get(K_PARENT4, 0u));
  else if (m.has(K_PARENT6))
    cfg.parent = m.get(K_PARENT6, cfg.parent);
  cfg.parentPort = uint16_t(m.get(K_PARENT_PORT, uint32_t(cfg.parentPort)));
  cfg.maxClients = m.get(K_MAX_CLIENTS, cfg.maxClients);
  cfg.maxServers = m.get(K_MAX_SERVERS, cfg.maxServers);
  cfg.admin = m.get(K_ADMIN, cfg.admin);
  cfg.serialise = m.get(K_SERIALISE, cfg.serialise);
  cfg.ignoreNoCache = m.get(K_IGNORE_NO_CACHE, cfg.ignoreNoCache);
  cfg.hideClient = m.get(K_HIDE_CLIENT, cfg.hideClient);
  copyField(cacheCfg, m, C_TOTAL_OLD);
  copyField(cacheCfg, m, C_TOTAL);
  copyField(cacheCfg, m, C_DISK);
  copyField(cacheCfg, m, C_PATH);
  copyField(cacheCfg, m, C_LIFETIME);
  copyField(cacheCfg, m, C_DSCP);
  copyField(cacheCfg, m, C_MAX_OBJECT);
}

ProxyHolder::ProxyHolder(Proxy& proxy, const char* storePath) : AHolder(storePath), proxy_(proxy) {
  // Commands 2 and 7 are the ones cmdUnknown handles itself; they get the same policy value as the
  // removal of a connection.
  set_policy(2, 0x80);
  set_policy(7, 0x80);
  set_policy(CMD_REMOVEOBJ, 0x80);
}

// Copies the two settings members and nothing of the Object base. importMain relies on this twice:
// to keep the current values aside and to put them back after a refusal.
void ProxyHolder::copyObject(Object* dst, const Object* src) {
  static_cast<ProxySettings*>(dst)->cfg = static_cast<const ProxySettings*>(src)->cfg;
  static_cast<ProxySettings*>(dst)->cacheCfg = static_cast<const ProxySettings*>(src)->cacheCfg;
}

// The cache keys are set by hand after save because the fresh object's cacheCfg is empty and save
// would copy none of them.
zl::message ProxyHolder::getDefaultCfg() {
  ProxySettings fresh;
  IPAddr6 any;
  memset(&any, 0, sizeof any);
  fresh.cfg.sources.push_back(any);
  fresh.cfg.ports.push_back(8080);
  memset(&fresh.cfg.parent, 0, sizeof fresh.cfg.parent);
  zl::message m;
  fresh.save(m, SAVE_DEFAULT);
  m.set(C_PATH, "web-proxy");
  m.set(C_TOTAL_OLD, 0xffffffffu);
  m.set(C_LIFETIME, 259200u);
  m.set(C_DISK, false);
  m.set(C_MAX_OBJECT, 2048u);
  return m;
}

// Anything under 32 MiB counts as 32, giving (32 - 12) * 60 = 1200 connections; 262144 KiB is 256
// MiB and gives 244 * 60 = 14640.
uint32_t ProxyHolder::maxConnectionsFor(uint64_t memKiB) {
  uint64_t r = memKiB <= 32767 ? 32 : memKiB >> 10;
  return r > 12 ? uint32_t((r - 12) * 60) : 0;
}

// Besides judging the new record it may change it: an empty source list gets one all-zero address
// here, and apply may add a port. A null beforeObj means there is no earlier record, which skips
// the device-mode test and the connection limit. apply comes last, so a refused record never
// reaches the listeners.
zl::message ProxyHolder::check(Object* beforeObj, Object* nowObj) {
  ProxySettings* before = static_cast<ProxySettings*>(beforeObj);
  ProxySettings& now = *static_cast<ProxySettings*>(nowObj);
  ProxyConfig& c = now.cfg;
  if (zl::omxMode()[1] && before && c.enabled) return zl::taintedMsg();
  if (c.sources.size() > 2) return zl::failedMsg("At most 2 src-addresses allowed");
  if (c.sources.empty()) {
    IPAddr6 any;
    memset(&any, 0, sizeof any);
    c.sources.push_back(any);
  }
  bool wildcard = false, have4 = false, have6 = false;
  for (const IPAddr6& a : c.sources) {
    bool v4 = a.isIPv4();
    if (a.empty() || (v4 && v4word(a) == 0)) {
      if (wildcard) return zl::failedMsg("Two wildcards are not allowed");
      wildcard = true;
    }
    if (v4 ? have4 : have6) return zl::failedMsg("Only one address in same address family allowed");
    (v4 ? have4 : have6) = true;
  }
  bool parentSet = !c.parent.empty();
  if (parentSet) {
    if (have4 && have6) return zl::failedMsg("Can't have parent-proxy with mixed src-address family");
    const IPAddr6& first = c.sources[0];
    bool firstUnspecified = first.empty() && !first.isIPv4();
    if (!firstUnspecified && first.isIPv4() != c.parent.isIPv4())
      return zl::failedMsg("parent-proxy must have the same address family as src-address");
  }
  for (uint32_t p : c.ports)
    if (p < 1 || p > 65535) return zl::failedMsg("value of local port out of range (1..65535)");
  if (before && maxConnections < c.maxClients + c.maxServers)
    return zl::failedMsg("Max client + server connection count must not exceed " + to_string(maxConnections));
  if (proxy_.cache) {
    // The cache can still refuse the record, so it is asked after the proxy's own tests but before
    // any listener is touched.
    zl::message refused = proxy_.cache->applySettings(now.cacheCfg, false, c.enabled);
    if (zl::isError(refused)) return refused;
  }
  apply(before, now);
  return zl::message();
}

void ProxyHolder::apply(const ProxySettings* before, ProxySettings& now) {
  ProxyConfig& c = now.cfg;
  // Enabled as last applied: a record taken while the device mode had the
  // proxy off started nothing.
  bool wasEnabled = before && before->cfg.enabled && proxy_.cfg.enabled;
  // The sizes are compared first, so memcmp never reads past the shorter list. Order counts: the
  // same two addresses swapped are a change and lead to a restart of the listeners.
  bool sourcesChanged = before && !(before->cfg.sources.size() == c.sources.size() &&
                                    memcmp(before->cfg.sources.data(), c.sources.data(),
                                           c.sources.size() * sizeof(IPAddr6)) == 0);
  if (!proxyAllowed()) {
    // The device mode has the web proxy off: nothing listens.
    proxy_.cfg.parent = c.parent;
    proxy_.cfg.parentPort = c.parentPort;
    // Clearing this makes wasEnabled false in a later apply, so once the device mode permits the
    // proxy, an enabled record takes the full start path again.
    proxy_.cfg.enabled = false;
    proxy_.stopAll();
    proxy_.stopListener(proxy_.hotspotHttp);
    proxy_.stopListener(proxy_.hotspotHttps);
    return;
  }
  // Done before the copy into proxy_.cfg, so that the record and the live configuration agree on
  // the default port.
  if (c.ports.empty()) c.ports.push_back(8080);
  proxy_.cfg = c;
  // Listeners whose port went away.
  for (unsigned i = proxy_.listeners.size(); i-- > 0;) {
    // Going from the back, an erase shifts just the entries already visited. The listener is
    // stopped before it is deleted.
    Listener* l = proxy_.listeners[i];
    bool kept = false;
    for (uint32_t p : c.ports) kept = kept || p == l->port;
    if (!kept) {
      proxy_.stopListener(*l);
      proxy_.listeners.erase(proxy_.listeners.begin() + i);
      delete l;
    }
  }
  // New ports.
  vector<Listener*> added;
  for (uint32_t p : c.ports) {
    // A new listener joins proxy_.listeners at once, so a port given twice is found on its second
    // turn and gets one listener.
    bool have = false;
    for (Listener* l : proxy_.listeners) have = have || l->port == p;
    if (!have) {
      Listener* l = new Listener;
      l->port = uint16_t(p);
      proxy_.listeners.push_back(l);
      added.push_back(l);
    }
  }
  // The listeners in added are started one by one only if the proxy was already running and its
  // sources are unchanged; the other paths act on the whole set with startAll or stopAll.
  if (c.enabled != wasEnabled) {
    if (c.enabled) {
      // Bit 0 marks a failed start from this method. It is cleared before each full start, the
      // other bits are left alone, and addStatus reports state 4 while any bit is set.
      proxy_.listenFailures &= ~1u;
      startTime = zl::getUptime();
      if (proxy_.startAll()) {
        zl::getLooper()->setupLeave(0);
      } else {
        proxy_.listenFailures |= 1;
      }
      // One open listener is enough: the cache starts even if startAll reported a failure for
      // another port.
      if (proxy_.cache && proxy_.anyListening()) proxy_.cache->start();
    } else {
      proxy_.stopAll();
      // The hotspot's listeners keep the cache and the process.
      proxy_.stopCheck();
    }
  } else if (c.enabled) {
    if (sourcesChanged) {
      // A listening socket stays bound to its old address, so new sources mean closing and
      // reopening the listeners, including those whose port did not change.
      proxy_.stopAll();
      proxy_.listenFailures &= ~1u;
      if (!proxy_.startAll()) proxy_.listenFailures |= 1;
    } else {
      for (Listener* l : added)
        if (!proxy_.startListener(*l)) proxy_.listenFailures |= 1;
    }
  }
}

void ProxyHolder::addStatus(zl::message& m) const {
  const ProxyCounters& k = proxy_.counters;
  // The first listener stands for the whole proxy: the start time is given, and the state is other
  // than 0, only while its socket is open.
  bool firstOpen = !proxy_.listeners.empty() && proxy_.listeners[0]->fd >= 0;
  if (firstOpen) m.set(zl::u32_id(100), startTime);
  m.set(zl::u32_id(102), k.requests);
  m.set(zl::u32_id(121), uint32_t(k.upstreamRead >> 10));
  m.set(zl::u32_id(122), uint32_t(k.toClients >> 10));
  m.set(zl::u32_id(123), uint32_t(k.toClientsFromCache >> 10));
  struct mallinfo2 mi = mallinfo2();
  uint64_t heap = (uint64_t(mi.ordblks) + uint64_t(mi.hblks) + uint64_t(mi.hblkhd)) >> 10;
  m.set(zl::u32_id(113), heap > 0xffffffffu ? 0xffffffffu : uint32_t(heap));
  const Cache* cache = proxy_.cache;
  uint32_t cacheRoom = 0;
  if (cache) cacheRoom = cache->maxObjectKiB() < cache->usedSizeLimit ? cache->maxObjectKiB() : cache->usedSizeLimit;
  // The order sets the priority: a closed first listener gives 0, then a listen failure 4, then no
  // room for cached objects 6, and otherwise 1. cacheRoom is also 0 without a cache, so such a
  // proxy reports 6.
  uint32_t state = !firstOpen ? 0 : (proxy_.listenFailures ? 4 : (cacheRoom == 0 ? 6 : 1));
  m.set(zl::u32_id(20), state);
  if (cache) {
    if (cache->usedSizeLimit) {
      m.set(zl::u32_id(111), uint32_t(cache->totalCacheSize >> 10));
      m.set(zl::u32_id(103), cache->lookups);
    }
    // Counter keys come in two runs: counters 0 to 7 use 128 to 135, and from 8 on they start at
    // 256, so counter 9 has key 257.
    for (unsigned i = 0; i < CC_COUNT; ++i) m.set(zl::u32_id(i < 8 ? 128 + i : 256 + i - 8), cache->counters[i]);
  }
  m.set(zl::u32_id(124), k.clients);
  m.set(zl::u32_id(125), k.servers);
}

// Byte 13 of the device-mode record is the web proxy's feature switch.
bool ProxyHolder::proxyAllowed() { return zl::omxMode()[13] != 0; }

zl::message ProxyHolder::cmdGet(const zl::message& req) {
  zl::message m = AHolder::cmdGet(req);
  if (requestFlags(req) & 2) addStatus(m);
  // A request with the top flag bit set turns negative in this cast and gets no note about the
  // device mode.
  if (int(requestFlags(req)) >= 0 && !proxyAllowed()) {
    vector<string> notes;
    notes.push_back(zl::badmodeAbout());
    m.set(STD_NOTES, notes);
  }
  return m;
}

// The descriptor doubles as the entry's id, which is how cmdGetObj and cmdRemoveObj find the
// connection again through byFd.
zl::message ProxyHolder::connectionEntry(const Connection* c) const {
  zl::message e;
  e.set(STD_ID, uint32_t(c->fd));
  e.set(zl::bool_id(1), c->kind != KIND_CLIENT);
  e.set(zl::bool_id(2), c->kind == KIND_CLIENT);
  auto putAddr = [&e](const sockaddr_storage& ss, unsigned k4, unsigned k6) {
    IPAddr6 a;
    memset(&a, 0, sizeof a);
    a = *reinterpret_cast<const sockaddr*>(&ss);
    if (a.isIPv4())
      e.set(zl::be32_id(k4), v4word(a));
    else
      e.set(zl::addr6_id(k6), a);
  };
  putAddr(c->remote, 3, 11);
  uint32_t state = c->state;
  // A client that is waiting for a header and has sent nothing of it yet is shown as idle; the
  // connection's own state is not altered.
  if (c->kind == KIND_CLIENT && c->state == READ_HEADER) {
    const ClientConn* cl = static_cast<const ClientConn*>(c);
    if (cl->ring.empty() && cl->req.headerText.empty()) state = IDLE;
  }
  e.set(zl::u32_id(4), state);
  if (c->state != READ_HEADER) e.set(zl::u32_id(5), uint32_t(c->protocol));
  e.set(zl::u32_id(8), uint32_t(c->fd));
  e.set(zl::u32_id(9), c->bytesWritten);
  e.set(zl::u32_id(10), c->bytesRead);
  const Connection* peer = c->kind == KIND_CLIENT ? static_cast<const Connection*>(static_cast<const ClientConn*>(c)->peer)
                                                  : static_cast<const ServerConn*>(c)->client;
  // A peer without an open socket is left out, so the entry then has no second address.
  if (peer && peer->fd >= 0) putAddr(peer->remote, 6, 12);
  return e;
}

zl::message ProxyHolder::cmdGetAll(const zl::message& req) {
  unsigned limit = req.get(STD_LIMIT, 0u);
  if (limit == 0 || limit > 100) limit = 100;
  const vector<Connection*>& t = proxy_.table();
  unsigned from = 0;
  // The cookie is an index into the table and 0xffffffff means from the start. If the connection
  // at that index has gone, the caller gets ERR_NOTFOUND instead of a continued list.
  if (req.has(STD_COOKIE) && req.get(STD_COOKIE, 0u) != 0xffffffffu) {
    from = req.get(STD_COOKIE, 0u);
    if (!proxy_.byFd(int(from))) return zl::errorMsg(ERR_NOTFOUND, "");
  }
  zl::message reply;
  vector<zl::message> list;
  unsigned i = from;
  for (; i < t.size(); ++i) {
    if (!t[i] || t[i]->dead) continue;
    // Tested after empty and dead slots are skipped, so the loop stops on the next live connection
    // and its index becomes the cookie. With 150 live connections and a limit of 100, the second
    // request begins at the 101st.
    if (list.size() == limit) break;
    list.push_back(connectionEntry(t[i]));
  }
  for (; i < t.size() && !(t[i] && !t[i]->dead); ++i) {
  }
  if (i < t.size()) reply.set(STD_COOKIE, i);
  reply.set(STD_LIST, list);
  return reply;
}

zl::message ProxyHolder::cmdGetObj(const zl::message& req) {
  const Connection* c = proxy_.byFd(int(req.get(STD_ID, 0xffffffffu)));
  if (!c || c->dead) return zl::errorMsg(ERR_NOTFOUND, "");
  return connectionEntry(c);
}

// An unknown or already dead connection gets the same empty reply as a closed one, so repeating a
// removal is no error.
zl::message ProxyHolder::cmdRemoveObj(const zl::message& req) {
  Connection* c = proxy_.byFd(int(req.get(STD_ID, 0xffffffffu)));
  if (c && !c->dead) proxy_.closeConnection(c);
  return zl::message();
}

// The id 0xffffffff is passed to the base class. For a connection that has gone, the reply is its
// id with the removed mark rather than an error.
zl::message ProxyHolder::getObject(unsigned id) {
  if (id == 0xffffffffu) return AHolder::getObject(id);
  const Connection* c = proxy_.byFd(int(id));
  if (c && !c->dead) return connectionEntry(c);
  zl::message m;
  m.set(STD_ID, id);
  m.set(STD_REMOVED, 1u);
  return m;
}

// Without a cache command 2 still answers with success, while command 7 reports a failed write.
// Other numbers go to the base class.
zl::message ProxyHolder::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 2) {
    if (proxy_.cache) proxy_.cache->clear(true, proxy_.anyListening());
    return zl::message();
  }
  if (cmd == 7) {
    if (!writeDefaultErrorPage()) return zl::failedMsg("could not write the default error page");
    return zl::message();
  }
  return AHolder::cmdUnknown(req, cmd);
}
