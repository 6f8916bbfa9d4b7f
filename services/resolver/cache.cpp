// The DNS cache: name tree, entries, lookups, markers, expiry and eviction.
#include "services/resolver/cache.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>

#include <new>

#include "core/hooks.h"
#include "core/iostream.h"
#include "services/resolver/memlimit.h"

namespace {

CacheNode* nodeOf(tree_node_base* n) { return static_cast<CacheNode*>(static_cast<secmap_node*>(n)); }

// Both sides are nodes, but the order has to be the one findChild searches by: both go through
// compareLabels, and a change to just one of them would make stored children unfindable.
bool lessNode(tree_node_base* a, tree_node_base* b) {
  return DnsName::compareLabels(nodeOf(a)->labelView(), nodeOf(b)->labelView()) < 0;
}

IPAddr6 mapped(IPAddr a) {
  IPAddr6 r;
  r.setIPv4(a.addr);
  return r;
}

bool isAddressType(uint16_t t) { return t == DnsType::A || t == DnsType::AAAA; }

// Where the label text starts in a node (its last member).
size_t labelOffset() {
  // Measured once, on a real object, since makeNode needs the distance from the start of the node
  // to its text to work out how much to allocate.
  static const size_t at = [] {
    CacheNode n;
    return size_t(n.labelText - reinterpret_cast<char*>(&n));
  }();
  return at;
}

// The label is stored in the same block, behind the fixed members, with a closing zero. A short
// label could make that sum smaller than the struct itself, so the block is never smaller than
// sizeof(CacheNode). Memory comes from malloc with placement new, so a node must go through
// destroyNode and not through delete.
CacheNode* makeNode(string_view label) {
  size_t bytes = labelOffset() + label.size() + 1;
  void* mem = malloc(bytes < sizeof(CacheNode) ? sizeof(CacheNode) : bytes);
  if (!mem) abortWithCause("CacheNode out of memory");
  CacheNode* n = new (mem) CacheNode;
  n->labelLen = uint8_t(label.size());
  if (label.size()) memcpy(n->label(), label.data(), label.size());
  n->label()[label.size()] = 0;
  return n;
}

void destroyNode(CacheNode* n) {
  n->~CacheNode();
  free(n);
}

size_t nameBytes(const DnsName& n) { return n.isRoot() ? 0 : heapBlockBytes(n.blockSize()); }

// What a record holds outside its own object.
// The owner name is not counted: a stored record has none.
size_t recordBytes(const DnsRecord& r) {
  size_t b = 0;
  switch (r.kind()) {
    case DnsRecord::K_NONE:
    case DnsRecord::K_A:
    case DnsRecord::K_AAAA: break;
    case DnsRecord::K_NAME: b += heapBlockBytes(sizeof(DnsName)) + nameBytes(r.target()); break;
    case DnsRecord::K_SOA:
      b += heapBlockBytes(sizeof(DnsSoa)) + nameBytes(r.soa().mname) + nameBytes(r.soa().rname);
      break;
    case DnsRecord::K_MINFO:
      b += heapBlockBytes(sizeof(DnsMinfo)) + nameBytes(r.minfo().responsible) + nameBytes(r.minfo().error);
      break;
    case DnsRecord::K_MX: b += heapBlockBytes(sizeof(DnsMx)) + nameBytes(r.mx().exchange); break;
    case DnsRecord::K_SRV: b += heapBlockBytes(sizeof(DnsSrv)) + nameBytes(r.srv().target); break;
    case DnsRecord::K_TXT:
      b += heapBlockBytes(sizeof(vector<string>)) + heapBlockBytes(r.txt().size() * sizeof(string));
      for (const string& t : r.txt()) b += heapBlockBytes(t.size() + 5);
      break;
    case DnsRecord::K_RAW: b += heapBlockBytes(sizeof(vector<unsigned char>)) + heapBlockBytes(r.raw().size()); break;
  }
  return b;
}

// The entry, what its record holds, its slot in the table and its address
// list.
size_t entryBytes(const CacheEntry* e, const string& list) {
  // held_ is lowered by calling this again at removal, not from a saved figure. The record and
  // address list of a stored entry must therefore keep their sizes between addEntry and
  // removeEntry, or the total drifts.
  size_t b = malloc_usable_size(const_cast<CacheEntry*>(e)) + recordBytes(e->record) + sizeof(uintptr_t);
  if (e->hasList)
    b += heapBlockBytes(sizeof(tree_node_base) + sizeof(pair<const CacheEntry* const, string>)) +
         heapBlockBytes(list.size() + 5);
  return b;
}

// An estimate made before the entry exists.
size_t newEntryBytes(const DnsRecord& r) {
  // Leaves out the address list and estimates the block sizes, so the figure makeRoom works with
  // can differ a little from what addEntry later charges.
  return heapBlockBytes(sizeof(CacheEntry)) + recordBytes(r) + sizeof(uintptr_t);
}

}  // namespace

// ---------------------------------------------------------------- nodes

CacheNode* CacheNode::findChild(string_view l) const {
  if (!children) return nullptr;
  tree_node_base* x = children->root();
  while (x) {
    int c = DnsName::compareLabels(l, nodeOf(x)->labelView());
    if (c == 0) return nodeOf(x);
    x = c < 0 ? x->left : x->right;
  }
  return nullptr;
}

CacheNode* CacheNode::firstChild() const { return hasChildren() ? nodeOf(children->leftmost()) : nullptr; }

DnsName DnsCache::ownerName(const CacheNode* node) {
  const CacheNode* path[DnsName::MAX_TEXT / 2];
  unsigned n = 0;
  for (const CacheNode* x = node; x && x->parent && n < DnsName::MAX_TEXT / 2; x = x->parent) path[n++] = x;
  DnsName name;
  for (unsigned i = 0; i < n; ++i) name.appendLabel(path[i]->labelView().data(), path[i]->labelLen);
  return name;
}

// Finds or creates. The child tree is made with the first child, and both blocks are added to
// held_, which is how insert can tell how much a new path has cost. A new node is empty, so a
// caller that stores nothing in it should call pruneFrom.
CacheNode* DnsCache::child(CacheNode* parent, string_view label) {
  if (CacheNode* c = parent->findChild(label)) return c;
  if (!parent->children) {
    parent->children = new sectree_base;
    held_ += malloc_usable_size(parent->children);
  }
  CacheNode* c = makeNode(label);
  c->parent = parent;
  parent->children->insert_unique(&lessNode, c);
  held_ += malloc_usable_size(c);
  return c;
}

// Unlinks an empty node from its parent and frees it, and the parent's
// child tree when that is left empty.
void DnsCache::dropNode(CacheNode* n) {
  CacheNode* p = n->parent;
  n->unlink();
  held_ -= malloc_usable_size(n);
  destroyNode(n);
  // Deleting the emptied tree undoes what child did for the first child. It also means a node that
  // has lost its children owns no tree when its own turn to be dropped comes.
  if (p && p->children && p->children->empty()) {
    held_ -= malloc_usable_size(p->children);
    delete p->children;
    p->children = nullptr;
  }
}

// ---------------------------------------------------------------- cache

DnsCache::DnsCache() : root_(makeNode(string_view())), table_(*this) {
  struct sysinfo si;
  if (sysinfo(&si) == 0) totalRam_ = uint64_t(si.totalram) * si.mem_unit;
  // The callback starts its own timer again, so one call of startMaintenance keeps the passes
  // going, each a second after the previous one has finished.
  maintainTimer_.setCallback([this] {
    maintain();
    maintainTimer_.start(1000);
  });
}

static void destroyTree(CacheNode* n) {
  // Each child is unlinked before it is destroyed, so firstChild moves on to the next one and the
  // tree never refers to freed memory. The root, which has no parent, is handled by the same code.
  while (CacheNode* c = n->firstChild()) {
    c->unlink();
    destroyTree(c);
  }
  delete n->children;
  destroyNode(n);
}

DnsCache::~DnsCache() {
  maintainTimer_.stop();
  // No notices: the entries go with the process's handlers.
  for (CacheEntry* e = table_.first(); e;) {
    CacheEntry* next = table_.next(e);
    delete e;
    e = next;
  }
  destroyTree(root_);
}

// Lowering the size evicts nothing here. The surplus goes in later maintain passes, at most
// kEvictPerPass entries each.
void DnsCache::setSizeKiB(uint32_t kib) {
  sizeKiB_ = kib;
  limit_ = size_t(kib) * 1024;
}

// The configured size is capped at four fifths of the RAM beyond a 40 MiB reserve. With 128 MiB,
// 88 MiB remain and the cap is about 70 MiB; with 40 MiB or less it is 0. If sysinfo failed,
// totalRam_ is zero and the configured size stands alone.
size_t DnsCache::limit() const {
  if (!totalRam_) return limit_;
  const uint64_t reserve = 40u * 1024 * 1024;
  uint64_t cap = totalRam_ > reserve ? (totalRam_ - reserve) / 5 * 4 : 0;
  return cap < limit_ ? size_t(cap) : limit_;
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
    // Tested on the root, on each node on the way and on the owner itself. A marked node was there
    // before this walk, and so were its ancestors, so the null return leaves no newly made empty
    // nodes behind.
    if (n->hasNameError()) {
      if (!isStatic) {
        blocked = true;
        return nullptr;
      }
      if (n->nameError) {
        // The iterator moves on before removeEntry frees the entry it stood on.
        for (auto it = entriesOf(n).begin(); it != entriesOf(n).end();) {
          CacheEntry* e = &*it;
          ++it;
          if (!e->isStatic) removeEntry(e);
        }
        n->nameError = false;
      }
    }
    if (off == DnsName::NONE) return n;
    n = child(n, name.labelAt(off));
    off = name.prev(off);
  }
}

void DnsCache::addEntry(CacheNode* node, CacheEntry* e) {
  e->node = node;
  // Callers set the node's marker flag or counter and the lists_ slot before calling, so a refused
  // entry must have both undone here. Otherwise the node would stay marked with no entry left to
  // clear it.
  if (!table_.add(e)) {  // no id left: nothing is stored
    if (e->isMarker()) {
      if (e->isStatic) --node->staticNameErrors;
      else node->nameError = false;
    }
    if (e->hasList) lists_.erase(e);
    delete e;
    return;
  }
  node->entries.push_front(e);
  size_t bytes = entryBytes(e, addressList(*e));
  held_ += bytes;
  if (!e->isStatic) {
    lruPush(e);
  } else {
    ++staticEntries_;
    staticHeld_ += bytes;
  }
}

void DnsCache::lruPush(CacheEntry* e) {
  // The links are table ids, not pointers, with 0 for none. The head is the least recently used
  // entry and the next to be evicted; new ones join at the tail. Static entries are never linked
  // in, which is what keeps them from eviction.
  e->lruPrev = lruTail_;
  e->lruNext = 0;
  if (lruTail_) table_.at(lruTail_)->lruNext = e->id_;
  else lruHead_ = e->id_;
  lruTail_ = e->id_;
  ++lruSize_;
}

void DnsCache::lruUnlink(CacheEntry* e) {
  if (e->lruPrev) table_.at(e->lruPrev)->lruNext = e->lruNext;
  else lruHead_ = e->lruNext;
  if (e->lruNext) table_.at(e->lruNext)->lruPrev = e->lruPrev;
  else lruTail_ = e->lruPrev;
  e->lruPrev = e->lruNext = 0;
  --lruSize_;
}

const string& DnsCache::addressList(const CacheEntry& e) const {
  static const string none;
  if (!e.hasList) return none;
  auto it = lists_.find(&e);
  return it == lists_.end() ? none : it->second;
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
  // Has to come before lists_.erase, since the size of the address list is part of what addEntry
  // charged. The node itself is left in place even when empty: callers that want it gone use
  // pruneFrom, and otherwise expireWalk drops it.
  size_t bytes = entryBytes(e, addressList(*e));
  held_ -= bytes;
  if (e->isStatic) {
    if (staticEntries_) --staticEntries_;
    staticHeld_ -= bytes;
  }
  if (n) n->entries.remove(table_, e);
  if (!e->isStatic) lruUnlink(e);
  table_.remove(e);
  if (e->hasList) lists_.erase(e);
  delete e;
}

bool DnsCache::insert(const DnsRecord& rec, bool isStatic, bool authoritative, const string& addressList,
                      bool sectionOnly) {
  uint32_t ttl = rec.ttl;
  if (!isStatic && ttl > maxTtl_) ttl = maxTtl_;
  bool blocked;
  // Taken before makePath so that the bytes of newly created nodes count as growth when room is
  // made.
  size_t start = held_;
  CacheNode* node = makePath(rec.name, blocked, isStatic);
  if (!node) return false;

  unsigned others = 0;
  CacheEntry* lastOther = nullptr;
  for (auto it = entriesOf(node).begin(); it != entriesOf(node).end();) {
    CacheEntry* e = &*it;
    ++it;
    // Stands before the type check on purpose: one static entry of whatever type, markers
    // included, keeps dynamic data out of the whole name.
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
    // Static and authoritative data replace the equal entry, so TTL and address list are taken
    // from the new record.
    if (isStatic || authoritative) {
      removeEntry(e);
      continue;
    }
    // A repeated answer can lengthen an entry's life but not shorten it. At now 1000 with expiry
    // 1300, a TTL of 100 gives 1100 and changes nothing, while 600 moves the expiry to 1600. The
    // result is false because no entry was added.
    uint32_t until = now_ + ttl;
    if (until > e->expiry) e->expiry = until;
    return false;
  }
  // Entries go in at the front, so the last differing one stands furthest back. Removing one for
  // the one about to be added keeps the set at kSetCap.
  if (setCapped(rec.type) && others >= kSetCap && lastOther)
    removeEntry(lastOther);

  // A full cache takes the new answer in place of the least recently used.
  if (!isStatic && !makeRoom(newEntryBytes(rec), held_ > start ? held_ - start : 0, node)) {
    // makePath may have created nodes for this name, and nothing will be stored in them now.
    // makeRoom was given the node as the one to keep, so it is still valid here.
    pruneFrom(node);
    return false;
  }
  CacheEntry* e = new CacheEntry;
  // Stored without its owner name, which the position in the tree already gives; resolve puts the
  // name back on the copies it returns.
  e->record = DnsRecord(rec, DnsName());
  e->record.ttl = ttl;
  e->isStatic = isStatic;
  e->sectionOnly = sectionOnly && !isStatic;
  if (!addressList.empty()) {
    e->hasList = true;
    lists_[e] = addressList;
  }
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

  // The pointed-at name is noted even when insert returns false, as it does for a mere refresh, so
  // address records for that name are still accepted from the later sections.
  auto keep = [&](const DnsRecord& r, bool sectionOnly) {
    if (insert(r, false, aa, addressList, sectionOnly)) ++stored;
    if (const DnsName* t = r.pointedName())
      if (!inList(targets, *t)) targets.push_back(*t);
  };

  // Answers: records of the chain, followed in any order.
  vector<unsigned char> used;
  used.resize(reply.answer.size());
  // Repeats until a pass adds no name to the chain. For a question about a with the answers "c A",
  // "b CNAME c", "a CNAME b", the first pass takes a, the second b and the third the address of c.
  // A CNAME loop ends as well, because a name already in the chain does not count as progress.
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
  size_t start = held_;
  CacheNode* n = root_;
  unsigned off = name.lastLabel();
  while (off != DnsName::NONE) {
    // A mark on an ancestor already covers this name, so no second one is stored below it. The
    // owner node is not tested here, because its own marker may need the refresh that follows.
    if (n->hasNameError()) return;
    n = child(n, name.labelAt(off));
    off = name.prev(off);
  }
  if (n->nameError) {
    for (CacheEntry& e : entriesOf(n))
      if (e.isMarker() && !e.isStatic) e.expiry = now_ + ttl;
    return;
  }
  // Data stored at the name itself wins over the name error.
  if (!n->entries.empty() || n->staticNameErrors) return;
  bool saved = forceExpire_;
  // A name that does not exist has nothing below it, so the dynamic entries of the subtree are
  // forced out whatever their expiry. Static ones survive and keep their nodes, in which case no
  // marker is set. expireWalk drops children but never the node it was given, so n stays valid.
  forceExpire_ = true;
  expireWalk(n);
  forceExpire_ = saved;
  if (n->hasChildren()) return;
  DnsRecord marker;
  marker.setNone(DnsType::NONE);
  if (!makeRoom(newEntryBytes(marker), held_ > start ? held_ - start : 0, n)) {
    pruneFrom(n);
    return;
  }
  CacheEntry* e = new CacheEntry;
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
    // The lower of the two values counts, as usual for negative caching: an SOA with TTL 3600 and
    // minimum 900 gives 900 seconds. Without a usable SOA nothing is cached.
    uint32_t ttl = r.ttl < r.soa().minimum ? r.ttl : r.soa().minimum;
    insertNameError(name, ttl);
    return true;
  }
  return false;
}

void DnsCache::addStaticNameError(const DnsName& name, uint32_t ttl) {
  if (ttl > maxTtl_) ttl = maxTtl_;
  bool blocked;
  // Cannot return null, since a static walk is never blocked. Each call adds a marker of its own,
  // so a name added twice stays blocked until removeStaticNameError has been called twice.
  CacheNode* n = makePath(name, blocked, true);
  CacheEntry* e = new CacheEntry;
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
  for (CacheEntry& e : entriesOf(n))
    if (e.isStatic && e.isMarker()) {
      // Returning at once matters, as the loop's iterator stands on the entry just freed.
      removeEntry(&e);
      return true;
    }
  return false;
}

bool DnsCache::removeStatic(const DnsRecord& rec) {
  CacheNode* n = findNode(rec.name);
  if (!n) return false;
  for (CacheEntry& e : entriesOf(n))
    if (e.isStatic && !e.isMarker() && e.record.type == rec.type && recordDataEqual(e.record, rec)) {
      removeEntry(&e);
      return true;
    }
  return false;
}

void DnsCache::matchEntries(CacheNode* node, uint16_t qtype, bool& staticSeen, vector<CacheEntry*>& out,
                            bool withSectionData) {
  CacheEntry* last = nullptr;
  for (CacheEntry& e : entriesOf(node)) {
    // Set for static entries of other types too, so the caller learns that the name is held
    // statically even when nothing matches. It is never reset here; callers must start it at
    // false.
    if (e.isStatic) staticSeen = true;
    if (e.isMarker()) continue;
    if (e.sectionOnly && !withSectionData) continue;
    // An entry is still served in the second it expires, with TTL 0. This check also keeps the
    // subtraction in resolve from wrapping.
    if (!e.isStatic && e.expiry < now_) continue;
    if (qtype != DnsType::ALL && e.record.type != qtype) continue;
    out.push_back(&e);
    if (!e.isStatic) {
      lruTouch(&e);
    }
    last = &e;
  }
  // Rotates the answers between queries, together with resolve, which reads the matches from the
  // back. With A, B, C in the list the first answer begins with C and the list becomes C, A, B;
  // the next begins with B, the one after with A.
  if (last && out.size() > 1) {
    node->entries.remove(table_, last);
    node->entries.push_front(last);
  }
}

// Never null: with no label matched it returns the root and depth 0, otherwise the deepest
// existing node and the number of labels matched.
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
  // Only the owner node's own mark is tested. Marks higher up the path are found by isNameError.
  // The returned pointers refer to live entries and do not survive their removal.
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
    // cur is the name reached so far, so after following a CNAME the records carry the target as
    // their owner.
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
        if (feeds && isAddressType(r.type) && m[i]->hasList) {
          DnsListFeed f;
          f.list = addressList(*m[i]);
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
    // A target already visited means a CNAME loop. The walk then ends like one without data, and
    // the CNAMEs gathered so far are cleared.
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
      for (CacheEntry& e : entriesOf(n))
        if (e.isMarker() && !e.isStatic) {
          // Leaves just the inner loop: an expired marker does not count, and the walk goes on to
          // the nodes below.
          if (e.expiry < now_) break;
          lruTouch(&e);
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
  // Lookups skip the entry as soon as its expiry lies before now_, but it stays stored until
  // expireWalk removes it and calls listHook_ where that applies.
  for (CacheEntry& e : entriesOf(n))
    if (!e.isStatic && e.record.type == type) e.expiry = now_ ? now_ - 1 : 0;
}

bool DnsCache::expireWalk(CacheNode* node) {
  // Children come before the node's own entries, so a branch that empties is dropped from the
  // bottom up in a single walk. The successor is fetched first because dropNode frees c and, after
  // the last child, also the tree whose header the end test reads.
  for (CacheNode* c = node->firstChild(); c;) {
    tree_iterator_base it(c);
    it.incr();
    CacheNode* next = it.node == node->children->header() ? nullptr : nodeOf(it.node);
    if (expireWalk(c)) {
      cout << "del domain: " << c->label() << endl;
      dropNode(c);
    }
    c = next;
  }
  for (auto it = entriesOf(node).begin(); it != entriesOf(node).end();) {
    CacheEntry* e = &*it;
    ++it;
    if (e->isStatic) continue;
    // Entries stay three seconds past their expiry: one with expiry 100 goes at 104. The sum is
    // made in 64 bits so that a late expiry cannot wrap round and look old.
    if (!forceExpire_ && uint64_t(e->expiry) + 3 >= now_) continue;
    cout << "expired: " << entryText(*e) << endl;
    if (isAddressType(e->record.type) && e->hasList && listHook_) {
      IPAddr6 a = e->record.type == DnsType::A ? mapped(e->record.a()) : e->record.aaaa();
      listHook_(addressList(*e), a, nameToText(ownerName(node)));
    }
    removeEntry(e);
  }
  return node->empty();
}

// Static entries stay, as expireWalk skips them even when forced.
void DnsCache::flush() {
  forceExpire_ = true;
  expireWalk(root_);
  forceExpire_ = false;
}

void DnsCache::pruneFrom(CacheNode* n, CacheNode* keep) {
  while (n && n != root_ && n != keep && n->empty()) {
    CacheNode* p = n->parent;
    dropNode(n);
    n = p;
  }
}

// Needs a non-empty LRU list, which both callers check through lruHead_. The node is read before
// removeEntry frees the entry, and keep protects the still empty node an insert is about to fill.
void DnsCache::evictOldest(CacheNode* keep) {
  CacheEntry* e = table_.at(lruHead_);
  CacheNode* n = e->node;
  removeEntry(e);
  pruneFrom(n, keep);
}

bool DnsCache::makeRoom(size_t bytes, size_t grown, CacheNode* keep) {
  size_t cap = limit();
  size_t freed = 0;
  // The work is bounded by the size of the new entry: a cache far over its
  // limit (after the limit was lowered) is left to the maintenance.
  for (unsigned i = 0; held_ + bytes > cap && lruHead_ && (i < kEvictPerInsert || freed < bytes + grown); ++i) {
    // Measured from held_, so nodes and child trees pruned along with the entry count as freed
    // too.
    size_t before = held_;
    evictOldest(keep);
    freed += before - held_;
    ++replaced_;
  }
  // Having freed what it takes, the insert does not grow the cache.
  return held_ + bytes <= cap || freed >= bytes + grown;
}

void DnsCache::maintain() {
  forceExpire_ = false;
  // Expired entries go first, so live ones are evicted only if that did not bring the cache under
  // its limit.
  expireWalk(root_);
  if (replaced_) {
    cout << "cache full: " << replaced_ << " entries gave way to newer answers" << endl;
    replaced_ = 0;
  }
  size_t cap = limit();
  if (held_ <= cap || !lruHead_) return;
  cout << "mem used: " << (unsigned long)held_ << endl;
  // One entry at a time, so that every pass frees something whatever an
  // entry costs; the work of one wake-up is bounded, the next one goes on.
  for (unsigned i = 0; held_ > cap && lruHead_ && i < kEvictPerPass; ++i) {
    cout << "need mem, del: " << entryText(*table_.at(lruHead_)) << endl;
    evictOldest(nullptr);
  }
}

void DnsCache::startMaintenance() { maintainTimer_.start(1000); }

// Dynamic entries are left out because they can be evicted; static ones cannot.
bool DnsCache::hasRoom() const { return staticHeld_ < limit(); }

string DnsCache::entryText(const CacheEntry& e) const {
  string s = typeName(e.record.type) + ":" + to_string(e.record.ttl) + "=" + recordDataText(e.record);
  if (e.isStatic) s += " S";
  else s += " " + to_string(unsigned(e.expiry - now_));
  return s;
}
