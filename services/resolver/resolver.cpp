/*
 * Takes DNS questions from arrival to answer. acceptQuery handles client packets and
 * startLocalRequest handles bus calls; a new request goes into requests_ and on to startDoh or
 * processRequest, which tries block lists, static entries and the cache before startForwarding
 * asks upstream. Results pass through answerFromUpstream or failRequest into finishRequest, which
 * serves waiting parent requests, then answers and deletes the request. All of this can happen
 * inside one call, so a request may be gone when processRequest returns, and code that goes on
 * afterwards must hold its id and look it up again.
 */
#include "services/resolver/resolver.h"

#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/resolver/log_line.h"
#include "services/resolver/upstream.h"

namespace {

// Bounds for followStaticChain: each pass adds up to 10 links from the cache and one from the scan
// list, so a chain stays within 110 links.
const unsigned kMaxChainPasses = 10;
const unsigned kMaxChainLinks = 10;

bool nameHoldsData(uint16_t t) { return isNameType(t) || t == DnsType::MX; }

bool sameOwnerType(const DnsRecord& r, const DnsName& name, uint16_t type) {
  return r.type == type && r.name.equalsNoCase(name);
}

}  // namespace

string DnsRequest::prefix() const {
  string t("q ");
  t += nameToText(name);
  t += ":";
  t += typeName(qtype);
  zl::appendf(t, ":%x: ", id);
  return t;
}

// IPv4 wins when both addresses are set.
string DnsRequest::serverText() const {
  if (serverV4.addr) return serverV4.str();
  if (!serverV6.empty()) return serverV6.str(false);
  return string();
}

// Ids start at 1 because 0 means "none" in DnsRequest::child and "failed" as the result of
// startLocalRequest.
DnsResolver::DnsResolver(DnsCache& cache, zl::ThinRunner& runner)
    : cache_(cache), runner_(runner), listener_(*this, runner), ids_(1, 0xfffffffeu) {}

// destroyRequest erases the entry from the map, so each round takes a fresh begin() and the loop
// ends.
DnsResolver::~DnsResolver() {
  while (!requests_.empty()) destroyRequest(requests_.begin()->second);
}

DnsRequest* DnsResolver::findRequest(uint32_t id) {
  auto it = requests_.find(id);
  return it == requests_.end() ? nullptr : it->second;
}

// A linear search over the requests in flight. acceptQuery leaves local requests out, because
// completeRequest answers those on the bus and does not look at their client list; queryAddress
// includes them, since a parent can wait for either kind.
DnsRequest* DnsResolver::findQuestion(const DnsName& name, uint16_t qtype, bool includeLocal) {
  for (auto& e : requests_) {
    DnsRequest* r = e.second;
    if ((includeLocal || !r->local) && r->qtype == qtype && r->name.equalsNoCase(name)) return r;
  }
  return nullptr;
}

// Returns null when no id is free. Neither timer runs yet: startForwarding starts totalTimer.
DnsRequest* DnsResolver::createRequest(const DnsName& name, uint16_t qtype) {
  uint32_t id = ids_.alloc();
  if (id == zl::Allocator::NONE) return nullptr;
  DnsRequest* r = new DnsRequest;
  r->id = id;
  r->name = name;
  r->qtype = qtype;
  r->started = zl::getJiffies();
  DnsResolver* self = this;
  // The callbacks capture the id, not the pointer, so one that fires for a request already
  // destroyed finds nothing and returns. A timeout is counted against the server only when it came
  // from the server list; a fixed server is just tried again through retryQuery.
  r->serverTimer.setCallback([self, id] {
    DnsRequest* q = self->findRequest(id);
    if (!q) return;
    cout << q->prefix() << "server timeout\n";
    if (!q->explicitServer) serverFailed(*self, q->serverV6, q->serverV4);
    dropConnection(*self, *q);
    retryQuery(*self, *q);
  });
  r->totalTimer.setCallback([self, id] {
    if (DnsRequest* q = self->findRequest(id)) onQueryTimeout(*self, *q);
  });
  requests_[id] = r;
  return r;
}

// Frees the request and unlinks it on both sides, so that no child keeps its id as a parent and no
// parent waits for it as a child. It answers nobody: clients and parents must have been served
// before.
void DnsResolver::destroyRequest(DnsRequest* r) {
  r->serverTimer.stop();
  r->totalTimer.stop();
  dropConnection(*this, *r);
  if (r->child) {
    if (DnsRequest* c = findRequest(r->child)) {
      for (size_t i = 0; i < c->parents.size(); ++i)
        if (c->parents[i] == r->id) {
          c->parents.erase(c->parents.begin() + i);
          break;
        }
    }
  }
  for (uint32_t pid : r->parents)
    if (DnsRequest* p = findRequest(pid)) p->child = 0;
  // The map entry goes before the id is released, so an id handed out again cannot meet its old
  // entry.
  requests_.erase(r->id);
  ids_.free(r->id);
  delete r;
}

DnsMessage DnsResolver::makeReply(const DnsRequest& r) const {
  DnsMessage m;
  m.setQr(true);
  m.setRd(true);
  m.setRa(true);
  DnsQuestion q;
  q.name = r.name;
  q.type = r.qtype;
  q.cls = DnsClass::IN;
  m.questions.push_back(static_cast<DnsQuestion&&>(q));
  return m;
}

// Appends in reverse order, so es[0] ends up last in what is added; followStaticChain relies on
// this when it takes recs.back().
void DnsResolver::recordsOf(const vector<CacheEntry*>& es, const DnsName& owner, vector<DnsRecord>& out) const {
  for (size_t i = es.size(); i-- > 0;) {
    const CacheEntry* e = es[i];
    DnsRecord rec(e->record, owner);
    // A cached record gets its remaining lifetime: expiry 100 at time 40 gives 60. At time 103 the
    // signed difference is -3 and the TTL becomes 0, where an unsigned one would be huge. Static
    // entries keep the TTL of their record.
    if (!e->isStatic) rec.ttl = int32_t(e->expiry - cache_.now()) > 0 ? e->expiry - cache_.now() : 0;
    out.push_back(static_cast<DnsRecord&&>(rec));
  }
}

// The NS records of the nearest name at or above `name` that has some. Only
// names with a node in the cache can hold records, so the walk starts at the
// deepest node on the name's path and goes up the tree. Records that came in
// authority and additional sections serve here (and only here).
void DnsResolver::fillAuthority(DnsMessage& reply, const DnsName& name) {
  unsigned depth = 0;
  vector<CacheEntry*> es;
  // depth counts the labels of n's name and must fall by one with each step to the parent, since
  // the owner name is cut from it below.
  for (CacheNode* n = cache_.deepestNode(name, depth); n; n = n->parent, --depth) {
    bool ss = false;
    cache_.lookupAt(n, DnsType::NS, ss, es, true);
    if (es.empty()) continue;
    DnsName owner = name;
    for (unsigned k = name.labelCount(); k > depth; --k) owner = owner.parent();
    recordsOf(es, owner, reply.authority);
    return;
  }
}

// Adds A records for the names that the section's records point to. The section must not be
// reply.additional itself, which grows during the loop.
void DnsResolver::fillAdditional(DnsMessage& reply, const vector<DnsRecord>& section) {
  for (const DnsRecord& rec : section) {
    if (!nameHoldsData(rec.type)) continue;
    const DnsName* target = rec.pointedName();
    if (!target) continue;
    bool ss = false;
    vector<DnsRecord> found = cache_.resolve(*target, DnsType::A, true, ss, nullptr, true);
    for (DnsRecord& f : found) {
      bool present = false;
      // The search covers additional as it grows, so one record per type and name is added, and
      // none if the answer or authority section already has one.
      for (const vector<DnsRecord>* sec : {&reply.answer, &reply.authority, &reply.additional})
        for (const DnsRecord& x : *sec)
          if (x.type == f.type && x.name.equalsNoCase(f.name)) present = true;
      if (!present) reply.additional.push_back(static_cast<DnsRecord&&>(f));
    }
  }
}

// --- intake ---

void DnsResolver::errorReply(const DnsMessage* query, const unsigned char* packet, unsigned length,
                             const ClientKey& key, uint8_t rcode) {
  // The reply carries no question section. Opcode and RD come from the parsed query or, when
  // parsing failed, from the third header byte: 0x29 gives opcode 5 with RD set.
  DnsMessage m;
  if (query) {
    m.setOpcode(query->opcode());
    m.setRd(query->rd());
  } else if (length > 2) {
    m.setOpcode((packet[2] >> 3) & 0xf);
    m.setRd(packet[2] & 0x01);
  }
  m.setQr(true);
  m.setRa(true);
  m.setRcode(rcode);
  listener_.sendReply(m, key);
}

void DnsResolver::addClient(DnsRequest& r, const ClientKey& key, const DnsName& asked) {
  LogLine(cout).requestPrefix(r).add("add req ").key(key).add("\n");
  RequestClient c;
  c.key = key;
  // The request's own name is the spelling of whoever asked first; completeRequest puts the
  // client's spelling back for its reply.
  if (asked != r.name) {
    c.ownSpelling = true;
    c.asked = asked;
  }
  r.clients.push_back(static_cast<RequestClient&&>(c));
}

void DnsResolver::acceptQuery(const unsigned char* packet, unsigned length, ClientKey key, const ReplyContext& ctx) {
  // The limit is checked before anything is parsed, so under load a packet costs little and gets
  // no reply.
  if (listener_.active() >= config.maxConcurrentQueries) {
    cout << key.text() << ": " << listener_.active() << " requests active, ignoring\n";
    return;
  }
  // Messages that claim to be responses are never answered, not even with a
  // format error: that would let forged packets bounce between servers.
  if (length < 12 || (packet[2] & 0x80)) {
    if (length >= 2) key.id = uint16_t(packet[0] << 8 | packet[1]);
    cout << key.prefix() << "discard\n";
    return;
  }
  // The message id is part of the client key and has to be set before hasClient, or a repeated
  // packet would not be recognised as the query already in progress.
  key.id = uint16_t(packet[0] << 8 | packet[1]);
  DnsMessage q;
  if (!parseMessage(packet, length, q)) {
    cout << key.prefix() << "packet parse failed\n";
    if (listener_.hasClient(key)) return;
    // The client is entered before any reply, errors included, because sendReply is given only the
    // key and not the ReplyContext.
    listener_.enterClient(key, ctx);
    errorReply(nullptr, packet, length, key, DnsRcode::FORMERR);
    return;
  }
  if (listener_.hasClient(key)) {
    cout << key.prefix() << "query already in progress, ignoring\n";
    return;
  }
  {
    LogLine line(cout);
    line.keyPrefix(key).add("new request ").dec(length).add(" ");
    for (size_t i = 0; i < q.questions.size() && i < 2; ++i) {
      const DnsQuestion& qi = q.questions[i];
      line.add(i ? "," : "").question(qi.name, qi.type, qi.cls);
    }
    if (q.questions.size() > 2) line.add(",(").dec(unsigned(q.questions.size() - 2)).add(" more)");
    line.add("\n");
  }
  if (packetLog) {
    if (ostream* ps = packetLog()) {
      *ps << "--- got query from " << key.peerText() << ":\n";
      dumpMessage(*ps, q);
      *ps << endl;
    }
  }
  ReplyContext withEdns = ctx;
  withEdns.edns = queryEdns(q, withEdns.ednsSize);
  listener_.enterClient(key, withEdns);
  if (q.opcode() != 0) {
    errorReply(&q, packet, length, key, DnsRcode::NOTIMP);
    return;
  }
  if (q.questions.size() != 1) {
    errorReply(&q, packet, length, key, DnsRcode::FORMERR);
    return;
  }
  const DnsQuestion& qq = q.questions[0];
  if (qq.cls != DnsClass::IN) {
    errorReply(&q, packet, length, key, DnsRcode::NOTIMP);
    return;
  }
  // The same question from another client joins the request in flight instead of going upstream
  // twice. With 100 clients already waiting, the next one is discarded without an answer.
  if (DnsRequest* r = findQuestion(qq.name, qq.type, false)) {
    if (r->clients.size() >= DnsRequest::kMaxClients)
      listener_.discardClient(key);
    else
      addClient(*r, key, qq.name);
    return;
  }
  DnsRequest* r = createRequest(qq.name, qq.type);
  if (!r) {
    listener_.discardClient(key);
    return;
  }
  if (serviceLog) {
    if (ostream* sl = serviceLog()) {
      {
        LogLine line(*sl);
        line.add("query from ");
        if (key.v4.addr)
          line.ipv4(key.v4);
        else
          line.ipv6(key.v6);
        line.add(": #").dec(r->id).add(" ").name(r->name).add(" ").type(r->qtype);
      }
      *sl << endl;
    }
  }
  // The client must be on the list before processing starts: a block list or cache hit answers the
  // listed clients and deletes the request within processRequest.
  addClient(*r, key, qq.name);
  if (takesDohPath(*r))
    startDoh(*r);
  else
    processRequest(*r);
}

// The DNS-over-HTTPS path takes a request only when a URL is set and neither
// a block list nor a forwarding entry decides the name: those apply whatever
// the upstream transport is.
bool DnsResolver::takesDohPath(DnsRequest& r) {
  if (!config.dohUrlSet || !startDoh || r.explicitServer) return false;
  // Only a look: processRequest counts the match when it answers.
  if ((r.qtype == DnsType::A || r.qtype == DnsType::AAAA) && isBlocked && isBlocked(r.name, false))
    return false;
  if (lookupStatic) {
    // The records are thrown away; only whether the name has a forward matters here.
    vector<DnsRecord> scratch;
    StaticResult sr = lookupStatic(r.name, r.qtype, scratch);
    if (sr.hasForward()) return false;
  }
  return true;
}

// Starts a question asked over the bus. Without a free id the caller gets a failure message and 0
// is returned; otherwise the id is returned, even if the request has already been answered and
// deleted by then.
uint32_t DnsResolver::startLocalRequest(const zl::message& msg, const DnsName& name, uint16_t qtype, IPAddr serverV4,
                                        const IPAddr6& serverV6, uint16_t port, bool fromConsole) {
  DnsRequest* r = createRequest(name, qtype);
  if (!r) {
    if (replyBus) replyBus(msg, zl::failedMsg("dns server failure"));
    return 0;
  }
  if (serviceLog) {
    if (ostream* sl = serviceLog())
      *sl << "local query: #" << r->id << " " << nameToText(name) << " " << typeName(qtype) << endl;
  }
  r->local = true;
  r->busRequest = msg;
  if (serverV4.addr || !serverV6.empty()) {
    r->explicitServer = true;
    r->serverV4 = serverV4;
    r->serverV6 = serverV6;
    r->port = port;
    // Answers of a server that the caller chose are not shared through the
    // cache, whoever the caller is (the console or another service).
    (void)fromConsole;
    r->cacheable = false;
  }
  // Copied now because r may be deleted by the time processRequest returns.
  uint32_t id = r->id;
  bool keepOff = msg.get(zl::bool_id(12), false);
  // The DoH host's own name stays off the DoH path, since resolving it there would need the very
  // address being asked for.
  if (!keepOff && nameToPlainText(name) != config.dohHost && takesDohPath(*r))
    startDoh(*r);
  else
    processRequest(*r);
  return id;
}

// --- resolution ---

// Follows CNAME links that static entries make (in the cache or in the scan
// list) from the request's name; the result is r.chain and r.chainEnd.
void DnsResolver::followStaticChain(DnsRequest& r, StaticResult& chainResult, bool& chainMatched) {
  // Example: a static cache entry makes a a CNAME of b, and the scan list makes b a CNAME of c.
  // Pass one takes a to b from the cache and b to c from the scan list. Pass two finds nothing
  // more at c, so chainEnd is c and chainResult is what the scan list says of c, which may be a
  // forward.
  DnsName cur = r.name;
  vector<DnsName> visited;
  visited.push_back(cur);
  chainMatched = false;
  for (unsigned pass = 0; pass < kMaxChainPasses; ++pass) {
    size_t before = r.chain.size();
    bool staticWalk = false;
    DnsName walk = cur;
    // Links that no static entry makes are not followed here, so with no
    // static entry in the cache the walk would find nothing to keep.
    for (unsigned link = 0; link < kMaxChainLinks && cache_.hasStaticEntries(); ++link) {
      bool ss = false;
      vector<CacheEntry*> es = cache_.lookup(walk, DnsType::CNAME, ss);
      staticWalk |= ss;
      if (es.empty()) break;
      vector<DnsRecord> recs;
      recordsOf(es, walk, recs);
      // Only one CNAME per name is followed: the last of recs, which is es[0].
      DnsRecord rec = static_cast<DnsRecord&&>(recs.back());
      DnsName next = rec.target();
      r.chain.push_back(static_cast<DnsRecord&&>(rec));
      bool loop = false;
      for (const DnsName& v : visited) loop |= v.equalsNoCase(next);
      if (loop) break;
      visited.push_back(next);
      walk = next;
    }
    // No lookup of this pass reported a static entry, so its links are ordinary cached ones and
    // are taken off again. cur has not moved yet, so chainEnd stays at the end of the links kept,
    // and chainMatched stays false.
    if (r.chain.size() > before && !staticWalk) {
      r.chain.erase(r.chain.begin() + before, r.chain.end());
      break;
    }
    // Runs backwards so that erasing an expired link does not shift the ones still to be checked.
    for (size_t i = r.chain.size(); i-- > 0;)
      if (r.chain[i].ttl == 0) r.chain.erase(r.chain.begin() + i);
    if (!r.chain.empty()) cur = r.chain.back().target();
    vector<DnsRecord> added;
    StaticResult s = lookupStatic ? lookupStatic(cur, DnsType::CNAME, added) : StaticResult();
    bool grew = false;
    // Takes the first CNAME whose target has not been visited. The new end may have static links
    // in the cache, so another pass follows; when nothing was added, the scan result for cur is
    // final.
    for (DnsRecord& a : added) {
      if (a.type != DnsType::CNAME) continue;
      bool loop = false;
      for (const DnsName& v : visited) loop |= v.equalsNoCase(a.target());
      if (loop) continue;
      visited.push_back(a.target());
      cur = a.target();
      r.chain.push_back(static_cast<DnsRecord&&>(a));
      grew = true;
      break;
    }
    if (!grew) {
      chainResult = s;
      chainMatched = s.matched;
      break;
    }
  }
  r.chainEnd = cur;
}

void DnsResolver::processRequest(DnsRequest& r) {
  // This can run again for the same request once its forward-to name is resolved, so the results
  // of the earlier pass are cleared. The forward addresses and forwardNameTries must survive: they
  // carry the outcome of that lookup and stop a third attempt.
  r.answers.clear();
  r.chain.clear();
  r.chainQuery = false;
  r.viaChainForward = false;
  // 1. Block lists.
  if ((r.qtype == DnsType::A || r.qtype == DnsType::AAAA) && isBlocked && isBlocked(r.name, true)) {
    DnsRecord rec;
    rec.name = r.name;
    rec.ttl = 2;
    if (r.qtype == DnsType::A)
      rec.setA(IPAddr{0});
    else
      rec.setAAAA(IPAddr6{});
    r.rcode = 0;
    // Copies the record; the move into the reply must come after it.
    r.answers.push_back(rec);
    if (!r.local) {
      r.reply = makeReply(r);
      r.reply.answer.push_back(static_cast<DnsRecord&&>(rec));
      r.hasReply = true;
    }
    finishRequest(r);
    return;
  }
  if (!r.local) {
    // Local requests get no DNS-form reply; buildLocalReply works from r.answers for them.
    r.reply = makeReply(r);
    r.hasReply = true;
  }
  // 2. A server fixed by the bus caller: straight upstream.
  if (r.explicitServer && !r.forwardV4.addr && r.forwardV6.empty()) {
    // The test for empty forward addresses tells a caller's server from one that step 6 set on an
    // earlier pass, which still has to go through the steps below.
    startForwarding(r, r.name);
    return;
  }
  // 3. Static entries.
  StaticResult sr = lookupStatic ? lookupStatic(r.name, r.qtype, r.answers) : StaticResult();
  if (!sr.addressList.empty()) r.addressList = sr.addressList;
  // 4. Static CNAME chains.
  StaticResult fwd = sr;
  bool hasChain = false;
  // (Without any static entry, in the scan list or the cache, there is no
  // chain to follow.)
  if (!sr.hasForward() && r.answers.empty() && (sr.scanned || cache_.hasStaticEntries())) {
    StaticResult chainResult;
    bool chainMatched = false;
    followStaticChain(r, chainResult, chainMatched);
    hasChain = !r.chain.empty();
    if (hasChain && chainMatched && chainResult.hasForward()) {
      r.viaChainForward = true;
      fwd = chainResult;
    }
  }
  // 5. Forward target.
  if (fwd.hasForward()) {
    if (fwd.forward4.addr || !fwd.forward6.empty()) {
      r.forwardV4 = fwd.forward4;
      r.forwardV6 = fwd.forward6;
    } else if (!r.forwardV4.addr && r.forwardV6.empty()) {
      // The count starts at 2. The first pass makes it 1 and asks for the target's address; if
      // that brings none, serveParents runs this request again, the count becomes 0 and the
      // request fails with SERVFAIL. If an address came, forwardV4 or forwardV6 is set and this
      // branch is skipped.
      --r.forwardNameTries;
      DnsName target;
      if (r.forwardNameTries == 1 && nameFromText(fwd.forwardName, target)) {
        queryAddress(target, r, DnsType::A);
        return;
      }
      failRequest(r, DnsRcode::SERVFAIL);
      return;
    }
  }
  // 6. Forward addresses fix the upstream.
  if (r.forwardV4.addr || !r.forwardV6.empty()) {
    // explicitServer also makes answerFromUpstream use the message itself rather than the cache,
    // and keeps timeouts from counting against the server list.
    r.explicitServer = true;
    r.serverV4 = r.forwardV4;
    r.serverV6 = r.forwardV6;
    r.port = 53;
  }
  // 7. The cache.
  bool staticSeen = false;
  if (r.answers.empty()) {
    if (!hasChain) {
      r.answers = cache_.resolve(r.name, r.qtype, true, staticSeen, &r.listFeeds);
    } else {
      // The chain already covers the way to chainEnd, so the cache and then the static entries are
      // asked about the end alone, and the chain's links are put in front of what they give.
      r.answers = cache_.resolve(r.chainEnd, r.qtype, false, staticSeen, nullptr);
      if (lookupStatic) lookupStatic(r.chainEnd, r.qtype, r.answers);
      vector<DnsRecord> all = r.chain;
      for (DnsRecord& a : r.answers) all.push_back(static_cast<DnsRecord&&>(a));
      r.answers = static_cast<vector<DnsRecord>&&>(all);
    }
  }
  // 8. Expired copies, name errors.
  for (const DnsRecord& a : r.answers)
    if (int32_t(a.ttl) < 1) {
      // One expired record voids the whole list, so a half-expired set is not answered. The signed
      // test also catches TTLs with the top bit set.
      r.answers.clear();
      break;
    }
  // A static name error wins even over answers found; a cached one counts only when there are
  // none, for the name itself or the end of its chain.
  if (sr.nameError || (r.answers.empty() && (cache_.isNameError(r.name) || (hasChain && cache_.isNameError(r.chainEnd))))) {
    r.rcode = DnsRcode::NXDOMAIN;
    if (r.hasReply)
      for (const DnsRecord& a : r.answers) r.reply.answer.push_back(a);
    finishRequest(r);
    return;
  }
  if (sr.matched || staticSeen) r.staticInvolved = true;
  // 9. Forward or answer.
  const DnsName& end = hasChain ? r.chainEnd : r.name;
  bool exact = false;
  // exact means that a record of the asked type exists at the name or at the chain's end, not
  // merely a CNAME leading there.
  for (const DnsRecord& a : r.answers) exact |= sameOwnerType(a, r.name, r.qtype) || sameOwnerType(a, end, r.qtype);
  // Example: a is a static CNAME of b, AAAA is asked and nothing is stored for b. The answers hold
  // just the CNAME, so exact is false and the query goes upstream for b. A CNAME question needs no
  // such step, as the link is its answer.
  bool caseB = hasChain && r.qtype != DnsType::CNAME && !exact;
  bool fixed = r.forwardV4.addr || !r.forwardV6.empty();
  if (r.answers.empty() || caseB || (fixed && !exact)) {
    if (caseB && !r.viaChainForward) {
      // The partial answers are dropped, and those that did not come from a static entry are
      // expired in the cache too. The chain itself stays in r.chain for answerFromUpstream.
      for (const DnsRecord& a : r.answers) {
        bool ss = false;
        cache_.lookup(a.name, a.type, ss);
        if (!ss) cache_.expireNow(a.name, a.type);
      }
      r.answers.clear();
    }
    r.chainQuery = r.viaChainForward || caseB;
    startForwarding(r, r.chainQuery ? r.chainEnd : r.name);
    return;
  }
  // 10. Answer from what was found.
  if (r.hasReply) {
    // The order matters: authority has to be filled before the second fillAdditional, which looks
    // up addresses for the name servers listed there.
    for (const DnsRecord& a : r.answers) r.reply.answer.push_back(a);
    fillAuthority(r.reply, r.name);
    fillAdditional(r.reply, r.reply.answer);
    fillAdditional(r.reply, r.reply.authority);
  }
  r.rcode = 0;
  finishRequest(r);
}

void DnsResolver::startForwarding(DnsRequest& r, const DnsName& qname) {
  r.query = DnsMessage();
  r.query.setRd(true);
  DnsQuestion q;
  q.name = qname;
  q.type = r.qtype;
  q.cls = DnsClass::IN;
  r.query.questions.push_back(static_cast<DnsQuestion&&>(q));
  r.hasQuery = true;
  // The timer counts 10 ms ticks: 2500 ms is 250 ticks, and anything under 10 ms is raised to 1
  // instead of becoming 0. It covers all attempts together, while serverTimer covers one.
  unsigned ticks = config.queryTotalTimeoutMs / 10;
  r.totalTimer.start(ticks ? ticks : 1);
  retryQuery(*this, r);
}

// Builds a fresh reply, so nothing that processRequest had put into the old one goes out with the
// error.
void DnsResolver::failRequest(DnsRequest& r, uint8_t rcode) {
  r.rcode = rcode;
  r.answers.clear();
  if (!r.local) {
    r.reply = makeReply(r);
    r.hasReply = true;
  }
  finishRequest(r);
}

// Reads the answer back from the cache when it was stored whole and the server was not fixed.
// Otherwise, or when the cache gives nothing, it uses the message's own answer section.
void DnsResolver::answerFromUpstream(DnsRequest& r, const DnsMessage& msg, bool answerStored) {
  r.answers.clear();
  if (!r.explicitServer && answerStored) {
    bool ss = false;
    r.answers = cache_.resolve(r.name, r.qtype, true, ss, nullptr);
  }
  if (r.answers.empty()) {
    // The upstream was asked about the chain's end, so the links from the original name have to
    // precede its records.
    if (r.chainQuery && !r.chain.empty()) r.answers = r.chain;
    for (const DnsRecord& a : msg.answer) r.answers.push_back(a);
  }
  if (r.local || (serviceLog && serviceLog())) {
    r.busReply = buildLocalReply(r);
    r.hasBusReply = true;
  }
  if (r.hasReply) {
    r.reply.answer.clear();
    r.reply.authority.clear();
    r.reply.additional.clear();
    // A forwarded chain whose answer stops at a CNAME is completed from the cache, starting at
    // that CNAME's target.
    if (r.viaChainForward && !r.answers.empty() && r.answers.back().type == DnsType::CNAME) {
      bool ss = false;
      vector<DnsRecord> more = cache_.resolve(r.answers.back().target(), r.qtype, false, ss, nullptr);
      for (DnsRecord& m : more) r.answers.push_back(static_cast<DnsRecord&&>(m));
    }
    for (const DnsRecord& a : r.answers) r.reply.answer.push_back(a);
    fillAuthority(r.reply, r.name);
    if (!r.viaChainForward) fillAdditional(r.reply, r.reply.answer);
    fillAdditional(r.reply, r.reply.authority);
  }
  r.rcode = 0;
  finishRequest(r);
}

// Makes requester wait for the address of name. The new request may finish at once and run the
// requester to its end as well, so the caller must not touch the requester afterwards.
void DnsResolver::queryAddress(const DnsName& name, DnsRequest& requester, uint16_t qtype) {
  if (qtype != DnsType::A && qtype != DnsType::AAAA) {
    cerr << "resolver: assertion \"qtype == A || qtype == AAAA\" failed in queryAddress" << endl;
    abort();
  }
  // A request for the name already in flight: wait for it rather than
  // asking twice.
  if (DnsRequest* c = findQuestion(name, qtype, true)) {
    if (c != &requester) {
      c->parents.push_back(requester.id);
      requester.child = c->id;
      return;
    }
  }
  DnsRequest* c = createRequest(name, qtype);
  if (!c) {
    failRequest(requester, DnsRcode::SERVFAIL);
    return;
  }
  c->parents.push_back(requester.id);
  requester.child = c->id;
  processRequest(*c);
}

// Hands a finished request's result to the requests that waited for it to
// resolve their forward-to name.
void DnsResolver::serveParents(DnsRequest& r) {
  // The list is moved out and walked by id, because processing one parent can finish and delete it
  // or other requests. child is cleared first, so that a parent destroyed on the way does not
  // reach back into r.
  vector<uint32_t> parents = static_cast<vector<uint32_t>&&>(r.parents);
  r.parents.clear();
  if (parents.empty()) return;
  zl::message bus = buildLocalReply(r);
  for (uint32_t pid : parents) {
    DnsRequest* p = findRequest(pid);
    if (!p) continue;
    p->child = 0;
    if (r.rcode == 0) {
      const vector<uint32_t>* v4 = bus.find(zl::be32_array_id(6));
      const vector<IPAddr6>* v6 = bus.find(zl::addr6_array_id(11));
      // Only the first address of each family is used as the forward address.
      if (v4 && !v4->empty()) p->forwardV4.addr = (*v4)[0];
      if (v6 && !v6->empty()) p->forwardV6 = (*v6)[0];
      processRequest(*p);
    } else if (p->forwardNameTries != 0) {
      // Processing again uses up the parent's remaining try and, if its forward still names a
      // host, ends in SERVFAIL.
      processRequest(*p);
    } else {
      failRequest(*p, DnsRcode::SERVFAIL);
    }
  }
}

// Ends a request whose rcode and answers are set. Parents are served before its own clients. That
// can run other requests to completion, so r is looked up again by id before it is completed.
void DnsResolver::finishRequest(DnsRequest& r) {
  LogLine(cout).requestPrefix(r).add("done reqs:").dec(unsigned(r.clients.size())).add(" dur:")
      .dec(zl::getJiffies() - r.started).add(" ").add(rcodeText(r.rcode)).add("\n");
  r.serverTimer.stop();
  r.totalTimer.stop();
  uint32_t id = r.id;
  serveParents(r);
  if (findRequest(id)) completeRequest(id);
}

void DnsResolver::completeRequest(uint32_t id) {
  DnsRequest* rp = findRequest(id);
  if (!rp) return;
  DnsRequest& r = *rp;
  if (feedAddressList) {
    // Feeds the addresses of the reply to the list named by the static entry; IPv4 ones are put
    // into an IPAddr6 first, as the callback takes one address type. The feeds that the cache
    // lookup collected follow, whether or not there is a DNS-form reply.
    if (!r.addressList.empty() && r.hasReply)
      for (const DnsRecord& a : r.reply.answer) {
        if (a.type == DnsType::A) {
          IPAddr6 m;
          m.setIPv4(a.a().addr);
          feedAddressList(r.addressList, m, a.ttl, nameToText(a.name));
        } else if (a.type == DnsType::AAAA) {
          feedAddressList(r.addressList, a.aaaa(), a.ttl, nameToText(a.name));
        }
      }
    for (const DnsListFeed& f : r.listFeeds) feedAddressList(f.list, f.addr, f.ttl, f.name);
  }
  ostream* sl = serviceLog ? serviceLog() : nullptr;
  if (sl && !r.local && !r.hasBusReply) {
    // The same line as below, without building the bus-form reply.
    writeDoneLine(*sl, r);
    // Cleared so that the block below neither builds the bus form nor logs the request twice.
    sl = nullptr;
  }
  if (sl || r.local) {
    // answerFromUpstream may have built it already; it is then used as it stands.
    if (!r.hasBusReply) {
      r.busReply = buildLocalReply(r);
      r.hasBusReply = true;
    }
  }
  if (sl) {
    *sl << "done query: #" << r.id;
    if (const string* n = r.busReply.find(zl::string_id(3))) *sl << " " << *n;
    if (r.busReply.has(zl::be32_id(4))) *sl << " " << r.busReply.getIPAddr(zl::be32_id(4)).str();
    if (const IPAddr6* a6 = r.busReply.find(zl::addr6_id(10))) *sl << " " << a6->str(false);
    if (const string* e = r.busReply.find(SYS_ERRSTR)) *sl << " " << *e;
    *sl << endl;
  }
  if (r.local) {
    if (replyBus) replyBus(r.busRequest, r.busReply);
  } else if (!r.clients.empty()) {
    if (r.hasReply) r.reply.setRcode(r.rcode);
    for (RequestClient& c : r.clients) {
      if (notifyResolve && (r.qtype == DnsType::A || r.qtype == DnsType::AAAA)) notifyResolve(r, c.key);
      if (!r.hasReply) {
        listener_.discardClient(c.key);
        continue;
      }
      if (c.ownSpelling && !r.reply.questions.empty()) {
        // All clients share one reply object, so the request's spelling is restored after each
        // send, or the next client would get this one's.
        DnsName keep = r.reply.questions[0].name;
        r.reply.questions[0].name = c.asked;
        listener_.sendReply(r.reply, c.key);
        r.reply.questions[0].name = keep;
      } else {
        listener_.sendReply(r.reply, c.key);
      }
    }
  }
  // r and rp are invalid from here on.
  destroyRequest(&r);
}

// Drops a request without answering its clients or a bus caller. Parents are still told, with
// SERVFAIL, since they would otherwise wait for a child that no longer exists.
void DnsResolver::deleteRequest(uint32_t id) {
  DnsRequest* r = findRequest(id);
  if (!r) return;
  for (const RequestClient& c : r->clients) listener_.discardClient(c.key);
  r->clients.clear();
  r->rcode = DnsRcode::SERVFAIL;
  serveParents(*r);
  if ((r = findRequest(id))) destroyRequest(r);
}

// "done query: #id" and the name, first IPv4, first IPv6 and error text that
// buildLocalReply gives a request that is not local.
void DnsResolver::writeDoneLine(ostream& os, const DnsRequest& r) const {
  {
    // The block ends the LogLine before endl goes to the same stream.
    LogLine line(os);
    line.add("done query: #").dec(r.id);
    if (r.rcode == DnsRcode::NXDOMAIN) {
      line.add(" dns name does not exist");
    } else if (r.rcode != 0) {
      line.add(" dns server failure");
    } else {
      // The same choice of records as in buildLocalReply; the two must change together, or the log
      // would differ between the two ways of writing it.
      const vector<DnsRecord>& recs = !r.answers.empty() || !r.hasReply ? r.answers : r.reply.answer;
      const DnsRecord* first = nullptr;
      const DnsRecord* firstV4 = nullptr;
      const DnsRecord* firstV6 = nullptr;
      for (const DnsRecord& a : recs) {
        if (a.type != r.qtype) continue;
        if (r.qtype == DnsType::A) {
          if (!firstV4) firstV4 = &a;
        } else if (r.qtype == DnsType::AAAA) {
          if (!firstV6) firstV6 = &a;
        } else if (r.qtype != DnsType::PTR) {
          // Other types never set first, so they are logged as having no appropriate record, just
          // as buildLocalReply reports them.
          continue;
        }
        if (!first) first = &a;
      }
      if (!first) {
        line.add(" dns name exists, but no appropriate record");
      } else {
        line.add(" ").name(r.qtype == DnsType::PTR ? first->target() : r.name);
        if (firstV4) line.add(" ").ipv4(firstV4->a());
        if (firstV6) line.add(" ").ipv6(firstV6->aaaa());
      }
    }
  }
  os << endl;
}

// Turns the result into bus form. Errors carry 2 for a name that does not exist, 1 for any other
// failure and 3 for a name without a usable record. Types other than A, AAAA and PTR end in 3 even
// when records were found.
zl::message DnsResolver::buildLocalReply(const DnsRequest& r) const {
  zl::message m;
  if (r.rcode == DnsRcode::NXDOMAIN) {
    m.set(SYS_STATUS, SYS_STATUS_ERROR);
    m.set(SYS_ERRNO, 2u);
    m.set(SYS_ERRSTR, string("dns name does not exist"));
    return m;
  }
  if (r.rcode != 0) {
    m.set(SYS_STATUS, SYS_STATUS_ERROR);
    m.set(SYS_ERRNO, 1u);
    m.set(SYS_ERRSTR, string("dns server failure"));
    return m;
  }
  const vector<DnsRecord>& recs = !r.answers.empty() || !r.hasReply ? r.answers : r.reply.answer;
  // An address is valid no longer than the CNAMEs leading to it: with a CNAME TTL of 60 and an A
  // TTL of 300, 60 is reported. The start value stands for no CNAME and caps nothing.
  uint32_t cnameTtl = 0xffffffffu;
  for (const DnsRecord& a : recs)
    if (a.type == DnsType::CNAME && a.ttl < cnameTtl) cnameTtl = a.ttl;
  vector<string> names;
  vector<uint32_t> v4s;
  vector<IPAddr6> v6s;
  vector<uint32_t> ttls;
  string ptrName;
  for (const DnsRecord& a : recs) {
    if (a.type != r.qtype) continue;
    uint32_t ttl = a.ttl;
    if ((r.qtype == DnsType::A || r.qtype == DnsType::AAAA) && ttl > cnameTtl) ttl = cnameTtl;
    if (r.qtype == DnsType::A) {
      names.push_back(nameToText(a.name));
      v4s.push_back(a.a().addr);
    } else if (r.qtype == DnsType::AAAA) {
      names.push_back(nameToText(a.name));
      v6s.push_back(a.aaaa());
    } else if (r.qtype == DnsType::PTR) {
      string t = nameToText(a.target());
      if (ptrName.empty()) ptrName = t;
      names.push_back(t);
    } else {
      continue;
    }
    // Reached only by records that also added a name, so names and ttls stay the same length and
    // match by index.
    ttls.push_back(ttl);
  }
  if (ttls.empty()) {
    m.set(SYS_STATUS, SYS_STATUS_ERROR);
    m.set(SYS_ERRNO, 3u);
    m.set(SYS_ERRSTR, string("dns name exists, but no appropriate record"));
    return m;
  }
  string name;
  // A PTR reply names the first target found. A local caller gets the name back as it wrote it in
  // the bus request, and others get the request's name.
  if (r.qtype == DnsType::PTR)
    name = ptrName;
  else if (r.local && r.busRequest.has(zl::string_id(3)))
    name = r.busRequest.get(zl::string_id(3), string());
  else
    name = nameToText(r.name);
  m.set(zl::string_id(3), name);
  if (r.qtype == DnsType::PTR) {
    // For PTR the address fields repeat what the caller asked about, since the records hold only
    // names.
    if (r.busRequest.has(zl::be32_id(4))) m.set(zl::be32_id(4), r.busRequest.getIPAddr(zl::be32_id(4)));
    if (const IPAddr6* a6 = r.busRequest.find(zl::addr6_id(10))) m.set(zl::addr6_id(10), *a6);
  } else {
    // The single fields hold the first address; the arrays below hold all of them.
    if (!v4s.empty()) m.set(zl::be32_id(4), IPAddr{v4s[0]});
    if (!v6s.empty()) m.set(zl::addr6_id(10), v6s[0]);
  }
  m.set(zl::string_array_id(5), names);
  if (!v4s.empty()) m.set(zl::be32_array_id(6), v4s);
  if (!v6s.empty()) m.set(zl::addr6_array_id(11), v6s);
  m.set(zl::u32_array_id(7), ttls);
  return m;
}
