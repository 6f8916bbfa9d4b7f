// The DNS cache: name tree, entries, lookups, markers, expiry and eviction.
#include "services/resolver/cache.h"

#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>

#include <new>

#include "core/hooks.h"
#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/resolver/memlimit.h"

namespace {

CacheNode* nodeOf(tree_node_base* n) { return static_cast<CacheNode*>(static_cast<secmap_node*>(n)); }

bool lessNode(tree_node_base* a, tree_node_base* b) {
  return DnsName::compareLabels(nodeOf(a)->labelView(), nodeOf(b)->labelView()) < 0;
}

IPAddr6 mapped(IPAddr a) {
  IPAddr6 r;
  r.setIPv4(a.addr);
  return r;
}

bool isAddressType(uint16_t t) { return t == DnsType::A || t == DnsType::AAAA; }

}  // namespace

// ---------------------------------------------------------------- nodes

CacheNode* CacheNode::make(string_view label) {
  void* mem = malloc(sizeof(CacheNode) + label.size() + 1);
  if (!mem) abortWithCause("CacheNode out of memory");
  CacheNode* n = new (mem) CacheNode;
  n->labelLen = uint8_t(label.size());
  if (label.size()) memcpy(n->label(), label.data(), label.size());
  n->label()[label.size()] = 0;
  return n;
}

void CacheNode::destroy(CacheNode* n) {
  n->~CacheNode();
  free(n);
}

CacheNode* CacheNode::findChild(string_view l) const {
  tree_node_base* x = children.root();
  while (x) {
    int c = DnsName::compareLabels(l, nodeOf(x)->labelView());
    if (c == 0) return nodeOf(x);
    x = c < 0 ? x->left : x->right;
  }
  return nullptr;
}

CacheNode* CacheNode::firstChild() const { return children.empty() ? nullptr : nodeOf(children.leftmost()); }

// ---------------------------------------------------------------- entries

void CacheEntry::save(zl::message& m, unsigned) const {
  const DnsCache& c = static_cast<CacheTable*>(table())->cache();
  m.set(zl::string_id(1), nameToPlainText(record.name));
  uint32_t up = zl::getUptime();
  uint32_t left = (!isStatic && expiry > c.now()) ? expiry - c.now() : 0;
  m.set(zl::u32_id(4), up + left);
  if (isMarker()) {
    m.set(zl::bool_id(20), true);
    return;
  }
  m.set(zl::u32_id(2), uint32_t(record.type));
  m.set(zl::bool_id(3), isStatic);
  switch (record.kind()) {
    case DnsRecord::K_NONE: break;
    case DnsRecord::K_A: m.set(zl::be32_id(5), record.a()); break;
    case DnsRecord::K_AAAA: m.set(zl::addr6_id(19), record.aaaa()); break;
    case DnsRecord::K_NAME: m.set(zl::string_id(6), nameToText(record.target())); break;
    case DnsRecord::K_MINFO:
      m.set(zl::string_id(7), mailboxText(record.minfo().responsible));
      m.set(zl::string_id(8), mailboxText(record.minfo().error));
      break;
    case DnsRecord::K_MX:
      m.set(zl::u32_id(9), uint32_t(record.mx().preference));
      m.set(zl::string_id(10), nameToText(record.mx().exchange));
      break;
    case DnsRecord::K_SOA: {
      const DnsSoa& s = record.soa();
      m.set(zl::string_id(11), nameToText(s.mname));
      m.set(zl::string_id(12), mailboxText(s.rname));
      m.set(zl::u32_id(13), s.serial);
      m.set(zl::u32_id(14), s.refresh);
      m.set(zl::u32_id(15), s.retry);
      m.set(zl::u32_id(16), s.expire);
      m.set(zl::u32_id(17), s.minimum);
      break;
    }
    case DnsRecord::K_SRV: {
      const DnsSrv& s = record.srv();
      m.set(zl::u32_id(25), uint32_t(s.priority));
      m.set(zl::u32_id(26), uint32_t(s.weight));
      m.set(zl::u32_id(27), uint32_t(s.port));
      m.set(zl::string_id(28), nameToText(s.target));
      break;
    }
    case DnsRecord::K_TXT: {
      // The strings in their wire form: a length byte before each.
      vector<unsigned char> v;
      for (const string& t : record.txt()) {
        v.push_back(uint8_t(t.size() > 255 ? 255 : t.size()));
        v.insert(v.end(), t.begin(), t.begin() + (t.size() > 255 ? 255 : t.size()));
      }
      m.set(zl::raw_id(18), v);
      break;
    }
    case DnsRecord::K_RAW: m.set(zl::raw_id(18), record.raw()); break;
  }
}

// ---------------------------------------------------------------- bus table

CacheTable::CacheTable(DnsCache& cache) : zl::ASecMap(nullptr, 1, 0xfffffffdu), cache_(cache) {
  set_policy(1, 0x80);
  set_policy(2, 0x40);
}

zl::message CacheTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 1) {
    cache_.flush();
    return zl::message();
  }
  if (cmd == 2) {
    IPAddr want = req.getIPAddr(zl::be32_id(5));
    for (Entry* e = first(); e; e = next(e)) {
      CacheEntry* c = static_cast<CacheEntry*>(e);
      if (c->record.type == DnsType::A && c->record.kind() == DnsRecord::K_A && c->record.a() == want &&
          !c->sectionOnly)
        return saveObject(c, SAVE_DEFAULT);
    }
    return zl::errorMsg(ERR_NOTFOUND, "");
  }
  return zl::ASecMap::cmdUnknown(req, cmd);
}

void CacheTable::notifyChange(unsigned id, bool removed) {
  if (subscribers_) zl::ASecMap::notifyChange(id, removed);
}

void CacheTable::subscriptionAdded(const zl::Subscription& sub) {
  ++subscribers_;
  zl::ASecMap::subscriptionAdded(sub);
}

void CacheTable::subscriptionRemoved(const zl::Subscription& sub) {
  if (subscribers_) --subscribers_;
  zl::ASecMap::subscriptionRemoved(sub);
}

// ---------------------------------------------------------------- cache

DnsCache::DnsCache() : root_(CacheNode::make(string_view())), table_(*this) {
  struct sysinfo si;
  if (sysinfo(&si) == 0) totalRam_ = uint64_t(si.totalram) * si.mem_unit;
  maintainTimer_.setCallback([this] {
    maintain();
    maintainTimer_.start(1000);
  });
}

static void destroyTree(CacheNode* n) {
  while (CacheNode* c = n->firstChild()) {
    c->unlink();
    destroyTree(c);
  }
  CacheNode::destroy(n);
}

DnsCache::~DnsCache() {
  maintainTimer_.stop();
  // The table destroys the entries (each leaves its lists as it goes).
  while (zl::SecEntry* e = table_.first()) {
    CacheEntry* c = static_cast<CacheEntry*>(e);
    static_cast<CacheNodeLink*>(c)->unlink();
    static_cast<CacheLruLink*>(c)->unlink();
    delete c;
  }
  destroyTree(root_);
}

void DnsCache::setSizeKiB(uint32_t kib) {
  sizeKiB_ = kib;
  limit_ = size_t(kib) * 1024;
}

CacheNode* DnsCache::findNode(const DnsName& name) const {
  CacheNode* n = root_;
  for (unsigned off = name.lastLabel(); off != DnsName::NONE && n; off = name.prev(off))
    n = n->findChild(name.labelAt(off));
  return n;
}

// Walks to the owner node creating what is missing. A node on the way with a
// name-error mark blocks a dynamic record (blocked = true, null returned); a
// static record clears the dynamic marker instead.
CacheNode* DnsCache::makePath(const DnsName& name, bool& blocked, bool isStatic) {
  blocked = false;
  CacheNode* n = root_;
  unsigned off = name.lastLabel();
  for (;;) {
    if (n->hasNameError()) {
      if (!isStatic) {
        blocked = true;
        return nullptr;
      }
      if (n->nameError) {
        for (auto it = n->entries.begin(); it != n->entries.end();) {
          CacheEntry* e = &*it;
          ++it;
          if (!e->isStatic) removeEntry(e);
        }
        n->nameError = false;
      }
    }
    if (off == DnsName::NONE) return n;
    string_view l = name.labelAt(off);
    CacheNode* c = n->findChild(l);
    if (!c) {
      c = CacheNode::make(l);
      c->parent = n;
      n->children.insert_unique(&lessNode, c);
    }
    n = c;
    off = name.prev(off);
  }
}

void DnsCache::addEntry(CacheNode* node, CacheEntry* e) {
  e->node = node;
  node->entries.push_front(e);
  if (!e->isStatic) lru_.push_back(e);
  else ++staticEntries_;
  table_.add(e, false);
}

void DnsCache::removeEntry(CacheEntry* e) {
  CacheNode* n = e->node;
  if (e->isMarker() && n) {
    if (e->isStatic) {
      if (n->staticNameErrors) --n->staticNameErrors;
    } else {
      n->nameError = false;
    }
  }
  if (e->isStatic && staticEntries_) --staticEntries_;
  static_cast<CacheNodeLink*>(e)->unlink();
  static_cast<CacheLruLink*>(e)->unlink();
  if (e->table()) table_.remove(e);
  else delete e;
}

bool DnsCache::insert(const DnsRecord& rec, bool isStatic, bool authoritative, const string& addressList,
                      bool sectionOnly) {
  uint32_t ttl = rec.ttl;
  if (!isStatic && ttl > maxTtl_) ttl = maxTtl_;
  bool blocked;
  CacheNode* node = makePath(rec.name, blocked, isStatic);
  if (!node) return false;

  unsigned others = 0;
  CacheEntry* lastOther = nullptr;
  for (auto it = node->entries.begin(); it != node->entries.end();) {
    CacheEntry* e = &*it;
    ++it;
    if (e->isStatic && !isStatic) return false;
    if (e->record.type != rec.type || e->isMarker()) continue;
    if (isStatic && !e->isStatic) {
      removeEntry(e);
      continue;
    }
    // Answer data outranks what the other sections brought.
    if (e->sectionOnly != sectionOnly) {
      if (sectionOnly) return false;
      removeEntry(e);
      continue;
    }
    if (!recordDataEqual(e->record, rec)) {
      ++others;
      lastOther = e;
      continue;
    }
    if (isStatic || authoritative) {
      removeEntry(e);
      continue;
    }
    uint32_t until = now_ + ttl;
    if (until > e->expiry) e->expiry = until;
    return false;
  }
  if (setCapped(rec.type) && others >= kSetCap && lastOther)
    removeEntry(lastOther);

  CacheEntry* e = new CacheEntry;
  e->record = rec;
  e->record.ttl = ttl;
  e->isStatic = isStatic;
  e->sectionOnly = sectionOnly && !isStatic;
  e->addressList = addressList;
  if (!isStatic) e->expiry = now_ + ttl;
  addEntry(node, e);
  return true;
}

namespace {

bool cacheableType(uint16_t t) {
  // Pseudo-records (OPT) and query-only types are not data.
  return t != DnsType::NONE && t != 41 && !(t >= 128 && t <= 255);
}

bool inList(const vector<DnsName>& names, const DnsName& n) {
  for (const DnsName& x : names)
    if (x.equalsNoCase(n)) return true;
  return false;
}

}  // namespace

unsigned DnsCache::insertReply(const DnsMessage& reply, const string& addressList) {
  if (reply.tc() || reply.rcode() != DnsRcode::NOERROR || reply.questions.size() != 1) return 0;
  const DnsQuestion& q = reply.questions[0];
  bool aa = reply.aa();
  unsigned stored = 0;
  vector<DnsName> chain;    // the question's name and its CNAME targets
  vector<DnsName> targets;  // names pointed at by stored records
  chain.push_back(q.name);

  auto keep = [&](const DnsRecord& r, bool sectionOnly) {
    if (insert(r, false, aa, addressList, sectionOnly)) ++stored;
    if (const DnsName* t = r.pointedName())
      if (!inList(targets, *t)) targets.push_back(*t);
  };

  // Answers: records of the chain, followed in any order.
  vector<unsigned char> used;
  used.resize(reply.answer.size());
  for (bool progress = true; progress;) {
    progress = false;
    for (size_t i = 0; i < reply.answer.size(); ++i) {
      const DnsRecord& r = reply.answer[i];
      if (used[i] || r.cls != q.cls || !cacheableType(r.type) || !inList(chain, r.name)) continue;
      if (r.type == DnsType::CNAME && q.type != DnsType::CNAME) {
        used[i] = true;
        if (!inList(chain, r.target())) {
          chain.push_back(r.target());
          progress = true;
        }
        keep(r, false);
      } else if (q.type == DnsType::ALL || r.type == q.type) {
        used[i] = true;
        keep(r, false);
      }
    }
  }
  // Authority and additional: on the question's path or pointed at; they
  // only ever fill those sections again.
  const vector<DnsRecord>* rest[] = {&reply.authority, &reply.additional};
  for (const vector<DnsRecord>* sec : rest)
    for (const DnsRecord& r : *sec) {
      if (r.cls != q.cls || !cacheableType(r.type)) continue;
      if (q.name.isWithin(r.name) || inList(targets, r.name)) keep(r, true);
    }
  return stored;
}

void DnsCache::insertNameError(const DnsName& name, uint32_t ttl) {
  if (ttl > maxTtl_) ttl = maxTtl_;
  CacheNode* n = root_;
  unsigned off = name.lastLabel();
  while (off != DnsName::NONE) {
    if (n->hasNameError()) return;
    string_view l = name.labelAt(off);
    CacheNode* c = n->findChild(l);
    if (!c) {
      c = CacheNode::make(l);
      c->parent = n;
      n->children.insert_unique(&lessNode, c);
    }
    n = c;
    off = name.prev(off);
  }
  if (n->nameError) {
    for (CacheEntry& e : n->entries)
      if (e.isMarker() && !e.isStatic) e.expiry = now_ + ttl;
    return;
  }
  if (!n->entries.empty() || n->staticNameErrors) return;
  bool saved = forceExpire_;
  forceExpire_ = true;
  expireWalk(n);
  forceExpire_ = saved;
  if (!n->children.empty()) return;
  CacheEntry* e = new CacheEntry;
  e->record.name = name;
  e->record.setNone(DnsType::NONE);
  e->record.cls = 0;
  e->record.ttl = ttl;
  e->expiry = now_ + ttl;
  n->nameError = true;
  addEntry(n, e);
}

bool DnsCache::insertNameErrorFromReply(const DnsMessage& reply, const DnsName& name) {
  if (reply.tc() || reply.rcode() != DnsRcode::NXDOMAIN) return false;
  for (const DnsRecord& r : reply.authority) {
    if (r.type != DnsType::SOA || r.kind() != DnsRecord::K_SOA) continue;
    if (!name.isWithin(r.name)) continue;  // an SOA off the name's path says nothing about it
    uint32_t ttl = r.ttl < r.soa().minimum ? r.ttl : r.soa().minimum;
    insertNameError(name, ttl);
    return true;
  }
  return false;
}

void DnsCache::addStaticNameError(const DnsName& name, uint32_t ttl) {
  if (ttl > maxTtl_) ttl = maxTtl_;
  bool blocked;
  CacheNode* n = makePath(name, blocked, true);
  CacheEntry* e = new CacheEntry;
  e->record.name = name;
  e->record.setNone(DnsType::NONE);
  e->record.cls = 0;
  e->record.ttl = ttl;
  e->isStatic = true;
  ++n->staticNameErrors;
  addEntry(n, e);
}

bool DnsCache::removeStaticNameError(const DnsName& name) {
  CacheNode* n = findNode(name);
  if (!n || !n->staticNameErrors) return false;
  for (CacheEntry& e : n->entries)
    if (e.isStatic && e.isMarker()) {
      removeEntry(&e);
      return true;
    }
  return false;
}

bool DnsCache::removeStatic(const DnsRecord& rec) {
  CacheNode* n = findNode(rec.name);
  if (!n) return false;
  for (CacheEntry& e : n->entries)
    if (e.isStatic && !e.isMarker() && e.record.type == rec.type && recordDataEqual(e.record, rec)) {
      removeEntry(&e);
      return true;
    }
  return false;
}

void DnsCache::matchEntries(CacheNode* node, uint16_t qtype, bool& staticSeen, vector<CacheEntry*>& out,
                            bool withSectionData) {
  CacheEntry* last = nullptr;
  for (CacheEntry& e : node->entries) {
    if (e.isStatic) staticSeen = true;
    if (e.isMarker()) continue;
    if (e.sectionOnly && !withSectionData) continue;
    if (!e.isStatic && e.expiry < now_) continue;
    if (qtype != DnsType::ALL && e.record.type != qtype) continue;
    out.push_back(&e);
    if (!e.isStatic) {
      static_cast<CacheLruLink*>(&e)->unlink();
      lru_.push_back(&e);
    }
    last = &e;
  }
  if (last && out.size() > 1) {
    static_cast<CacheNodeLink*>(last)->unlink();
    node->entries.push_front(last);
  }
}

CacheNode* DnsCache::deepestNode(const DnsName& name, unsigned& depth) const {
  CacheNode* n = root_;
  depth = 0;
  for (unsigned off = name.lastLabel(); off != DnsName::NONE; off = name.prev(off)) {
    CacheNode* c = n->findChild(name.labelAt(off));
    if (!c) break;
    n = c;
    ++depth;
  }
  return n;
}

void DnsCache::lookupAt(CacheNode* node, uint16_t qtype, bool& staticSeen, vector<CacheEntry*>& out,
                        bool withSectionData) {
  if (!node->hasNameError()) matchEntries(node, qtype, staticSeen, out, withSectionData);
}

vector<CacheEntry*> DnsCache::lookup(const DnsName& name, uint16_t qtype, bool& staticSeen, bool withSectionData) {
  vector<CacheEntry*> out;
  CacheNode* n = findNode(name);
  if (!n || n->hasNameError()) return out;
  matchEntries(n, qtype, staticSeen, out, withSectionData);
  return out;
}

vector<DnsRecord> DnsCache::resolve(const DnsName& name, uint16_t qtype, bool includeCname, bool& staticSeen,
                                    vector<DnsListFeed>* feeds, bool withSectionData) {
  vector<DnsRecord> result;
  vector<DnsName> seen;
  DnsName cur = name;
  auto copyOf = [&](const CacheEntry& e) {
    DnsRecord r(e.record, cur);
    r.ttl = e.isStatic ? e.record.ttl : e.expiry - now_;
    return r;
  };
  for (;;) {
    vector<CacheEntry*> m = lookup(cur, qtype, staticSeen, withSectionData);
    if (!m.empty()) {
      for (size_t i = m.size(); i-- > 0;) {
        result.push_back(copyOf(*m[i]));
        const DnsRecord& r = result.back();
        if (feeds && isAddressType(r.type) && !m[i]->addressList.empty()) {
          DnsListFeed f;
          f.list = m[i]->addressList;
          f.addr = r.type == DnsType::A ? mapped(r.a()) : r.aaaa();
          f.ttl = r.ttl;
          f.name = nameToText(cur);
          feeds->push_back(static_cast<DnsListFeed&&>(f));
        }
      }
      return result;
    }
    if (qtype == DnsType::CNAME || qtype == DnsType::ALL) break;
    vector<CacheEntry*> cn = lookup(cur, DnsType::CNAME, staticSeen, withSectionData);
    if (cn.empty()) break;
    seen.push_back(cur);
    const DnsName& target = cn[0]->record.target();
    if (inList(seen, target)) break;
    if (includeCname) result.push_back(copyOf(*cn[0]));
    cur = target;
  }
  if (feeds) {
    // Feeds gathered on a failed walk belong to nothing.
  }
  result.clear();
  return result;
}

bool DnsCache::isNameError(const DnsName& name) {
  CacheNode* n = root_;
  unsigned off = name.lastLabel();
  for (;;) {
    if (n->staticNameErrors) return true;
    if (n->nameError) {
      for (CacheEntry& e : n->entries)
        if (e.isMarker() && !e.isStatic) {
          if (e.expiry < now_) break;
          static_cast<CacheLruLink*>(&e)->unlink();
          lru_.push_back(&e);
          return true;
        }
    }
    if (off == DnsName::NONE) return false;
    n = n->findChild(name.labelAt(off));
    if (!n) return false;
    off = name.prev(off);
  }
}

void DnsCache::expireNow(const DnsName& name, uint16_t type) {
  CacheNode* n = findNode(name);
  if (!n) return;
  for (CacheEntry& e : n->entries)
    if (!e.isStatic && e.record.type == type) e.expiry = now_ ? now_ - 1 : 0;
}

bool DnsCache::expireWalk(CacheNode* node) {
  for (CacheNode* c = node->firstChild(); c;) {
    tree_iterator_base it(c);
    it.incr();
    CacheNode* next = it.node == node->children.header() ? nullptr : nodeOf(it.node);
    if (expireWalk(c)) {
      cout << "del domain: " << c->label() << endl;
      c->unlink();
      CacheNode::destroy(c);
    }
    c = next;
  }
  for (auto it = node->entries.begin(); it != node->entries.end();) {
    CacheEntry* e = &*it;
    ++it;
    if (e->isStatic) continue;
    if (!forceExpire_ && uint64_t(e->expiry) + 3 >= now_) continue;
    cout << "expired: " << entryText(*e) << endl;
    if (isAddressType(e->record.type) && !e->addressList.empty() && listHook_) {
      IPAddr6 a = e->record.type == DnsType::A ? mapped(e->record.a()) : e->record.aaaa();
      listHook_(e->addressList, a, nameToText(e->record.name));
    }
    removeEntry(e);
  }
  return node->empty();
}

void DnsCache::flush() {
  forceExpire_ = true;
  expireWalk(root_);
  forceExpire_ = false;
}

size_t DnsCache::heapFigure() const {
  size_t h = heapBytesInUse();
  return h > baseline_ ? h - baseline_ : 0;
}

void DnsCache::maintain() {
  forceExpire_ = false;
  expireWalk(root_);
  for (;;) {
    size_t used = heapFigure();
    if (used <= limit_ || lru_.empty()) break;
    cout << "mem used: " << (unsigned long)used << endl;
    size_t excess = used - limit_;
    // Batches sized by what an entry costs: at least 130 bytes (a short name
    // on a 32-bit build), or the average of the entries held, so that a large
    // excess is cleared in few passes without evicting far more than needed.
    size_t perEntry = 130;
    if (table_.count() && used / table_.count() > perEntry) perEntry = used / table_.count();
    size_t count = excess > 1299 ? excess / perEntry : 10;
    for (size_t i = 0; i < count && !lru_.empty(); ++i) {
      CacheEntry* e = &lru_.front();
      cout << "need mem, del: " << entryText(*e) << endl;
      CacheNode* n = e->node;
      removeEntry(e);
      // Drop the nodes the entry leaves empty so their memory goes too.
      while (n && n != root_ && n->empty()) {
        CacheNode* p = n->parent;
        n->unlink();
        CacheNode::destroy(n);
        n = p;
      }
    }
  }
}

void DnsCache::startMaintenance() { maintainTimer_.start(1000); }

bool DnsCache::hasRoom() const {
  size_t h = heapBytesInUse();
  if (h / 1024 >= sizeKiB_) return false;
  if (totalRam_) {
    double cap = (double(totalRam_) - 40.0 * 1024 * 1024) * 0.8;
    if (cap < 0 || double(h) >= double((uint64_t)cap)) return false;
  }
  return true;
}

string DnsCache::entryText(const CacheEntry& e) const {
  string s = typeName(e.record.type) + ":" + to_string(e.record.ttl) + "=" + recordDataText(e.record);
  if (e.isStatic) s += " S";
  else s += " " + to_string(unsigned(e.expiry - now_));
  return s;
}
