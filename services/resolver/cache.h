// DnsCache: the records of upstream replies (dynamic, with an expiry) and the
// plain-name static entries (no expiry), kept as a tree of names with one
// node per label. Lookups follow CNAME records and rotate multi-record
// answers; name-error markers answer "does not exist". The cache counts the
// bytes its own entries and nodes hold: a dynamic entry that would take it
// over the limit first evicts the least recently used dynamic entries, and a
// 10-second maintenance expires entries and evicts while the count is over
// the limit (after the limit was lowered). The entries are also the
// read-only bus table of handler 1 (CacheTable).
//
// Times are seconds on the service clock (setNow, updated by the looper once
// a second).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/sectree.h"
#include "core/string.h"
#include "core/vector.h"
#include "core/tree.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/table_core.h"
#include "platform/qmsg/runner.h"
#include "services/resolver/dns_message.h"
#include "services/resolver/dns_name.h"
#include "services/resolver/dns_record.h"

class DnsCache;
class CacheNode;
class CacheEntry;
class CacheTable;

// One record of the cache, also an object of the bus table of handler 1
// (CacheTable). Kept small, as a cache holds many: the links to other
// entries (in the node's list and in the LRU list) are table ids.
class CacheEntry {
 public:
  // The TTL as stored. The owner name is left empty: the node's name is the
  // owner (DnsCache::ownerName), so no copy of it is kept per record.
  DnsRecord record;
  CacheNode* node = nullptr;
  uint32_t expiry = 0;     // dynamic entries only
  bool isStatic = false;
  // From an authority or additional section: fills those sections of later
  // replies but never answers a question (RFC 2181 5.4.1).
  bool sectionOnly = false;
  // An address list is fed by this A/AAAA record (DnsCache::addressList).
  bool hasList = false;

  // A name-error marker (type NONE, class 0).
  bool isMarker() const { return record.type == DnsType::NONE && record.cls == 0; }
  // Id in the table (0 while in none).
  unsigned id() const { return id_; }
  // The entry's fields as the table shows them.
  void save(zl::message& msg, const DnsCache& cache) const;

 private:
  friend class CacheTable;
  friend class DnsCache;
  friend class NodeEntries;
  uint32_t id_ = 0;
  uint32_t nextInNode = 0;  // the next entry of the node, 0 at the end
  uint32_t lruPrev = 0, lruNext = 0;
};

// A node's entries, newest first, linked by id. An entry may be removed
// while iterating once the iterator has moved past it.
class NodeEntries {
 public:
  class iterator {
   public:
    iterator(const CacheTable* t, CacheEntry* e) : t_(t), e_(e) {}
    CacheEntry& operator*() const { return *e_; }
    iterator& operator++();
    bool operator!=(const iterator& o) const { return e_ != o.e_; }

   private:
    const CacheTable* t_;
    CacheEntry* e_;
  };
  // The entries as a range over the table that holds them.
  class Range {
   public:
    Range(const CacheTable& t, uint32_t first) : t_(t), first_(first) {}
    iterator begin() const;
    iterator end() const { return iterator(&t_, nullptr); }

   private:
    const CacheTable& t_;
    uint32_t first_;
  };
  bool empty() const { return !first_; }
  Range in(const CacheTable& t) const { return Range(t, first_); }
  void push_front(CacheEntry* e);
  // Takes `e` out; nothing when it is not in the list.
  void remove(const CacheTable& t, CacheEntry* e);

 private:
  uint32_t first_ = 0;
};

// A node is allocated with its label text (NUL-terminated) from labelText on,
// so that the text takes the bytes after the last member.
class CacheNode : public secmap_node {
 public:
  CacheNode* parent = nullptr;
  // CacheNode by label, case-insensitive; made with the first child, so the
  // leaves (most nodes) carry no tree header.
  sectree_base* children = nullptr;
  NodeEntries entries;
  uint16_t staticNameErrors = 0;                 // static NXDOMAIN entries on this name
  bool nameError = false;                        // a dynamic name-error marker is present
  uint8_t labelLen = 0;
  char labelText[4];
  char* label() { return labelText; }
  string_view labelView() const { return string_view(labelText, labelLen); }
  bool hasNameError() const { return nameError || staticNameErrors; }
  bool hasChildren() const { return children && !children->empty(); }
  bool empty() const { return entries.empty() && !hasChildren(); }

  CacheNode* findChild(string_view label) const;
  CacheNode* firstChild() const;
};

// The bus table of handler 1, read-only: get, paged get-all in id order,
// count, and change notices. Command 1 (flush, policy 0x80) drops every
// dynamic entry and name-error marker; command 2 (policy 0x40) returns the
// first A entry (id order) holding field 5.
//
// An id is a slot of one array (id = index + 1), so the entries carry no
// index links of their own; a free slot holds the index of the next free one.
class CacheTable : public zl::TableCore {
 public:
  explicit CacheTable(DnsCache& cache);
  DnsCache& cache() const { return cache_; }

  // --- the entries ---
  // Gives the entry an id and announces it; false when no id is left.
  bool add(CacheEntry* e);
  // Takes the entry out and announces its removal (the cache frees it).
  void remove(CacheEntry* e);
  CacheEntry* find(unsigned id) const;
  // The entry of an id known to be in the table (0: null).
  CacheEntry* at(uint32_t id) const { return id ? reinterpret_cast<CacheEntry*>(slots_[id - 1]) : nullptr; }
  // Id order.
  CacheEntry* first() const { return from(0); }
  CacheEntry* next(const CacheEntry* e) const { return from(e->id_); }
  unsigned count() const { return count_; }
  // The entry's save form with its STD_ID.
  zl::message saveObject(const CacheEntry* e, unsigned flags) const;

  // --- bus ---
  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdGetCount(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  zl::message getObject(unsigned id) override;
  int getObjectCount() override { return int(count_); }
  // Change notices are built only while someone subscribes.
  void notifyChange(unsigned id, bool removed = false) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  void subscriptionRemoved(const zl::Subscription& sub) override;

 private:
  // The first entry at or after slot i.
  CacheEntry* from(size_t i) const;
  DnsCache& cache_;
  vector<uintptr_t> slots_;  // an entry, or (next free index + 1) << 1 | 1
  size_t freeHead_ = 0;      // first free index + 1; 0: none
  unsigned count_ = 0;
  unsigned subscribers_ = 0;
};

inline NodeEntries::iterator& NodeEntries::iterator::operator++() {
  e_ = t_->at(e_->nextInNode);
  return *this;
}

inline NodeEntries::iterator NodeEntries::Range::begin() const { return iterator(&t_, t_.at(first_)); }

inline void NodeEntries::push_front(CacheEntry* e) {
  e->nextInNode = first_;
  first_ = e->id_;
}

inline void NodeEntries::remove(const CacheTable& t, CacheEntry* e) {
  for (uint32_t* p = &first_; *p; p = &t.at(*p)->nextInNode)
    if (*p == e->id_) {
      *p = e->nextInNode;
      e->nextInNode = 0;
      return;
    }
}

// An address that a cached answer hands out for an address list.
struct DnsListFeed {
  string list;
  IPAddr6 addr;     // IPv4 as IPv4-mapped
  uint32_t ttl;
  string name;      // owner name text with trailing dot
};

class DnsCache {
 public:
  // Records of one name and type kept at most, for the types that have a cap.
  static const unsigned kSetCap = 20;
  static bool setCapped(uint16_t type) {
    return type != DnsType::A && type != DnsType::CNAME && type != DnsType::AAAA;
  }

  DnsCache();
  ~DnsCache();
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  CacheTable& table() { return table_; }
  CacheNode* root() { return root_; }

  // --- clock and settings ---
  void setNow(uint32_t now) { now_ = now; }
  uint32_t now() const { return now_; }
  void setMaxTtl(uint32_t seconds) { maxTtl_ = seconds; }
  uint32_t maxTtl() const { return maxTtl_; }
  // Cache-size setting in KiB; sets the limit to KiB * 1024.
  void setSizeKiB(uint32_t kib);
  uint32_t sizeKiB() const { return sizeKiB_; }
  void setLimit(size_t bytes) { limit_ = bytes; }
  // Bytes the cache may hold: the limit, and never more than
  // (total RAM - 40 MiB) * 0.8.
  size_t limit() const;
  // Bytes held by the entries and the nodes of the tree.
  size_t bytesHeld() const { return held_; }
  // The address list that an entry with hasList feeds ("" for none).
  const string& addressList(const CacheEntry& e) const;
  // Total RAM (read from sysinfo at construction).
  void setTotalRam(uint64_t bytes) { totalRam_ = bytes; }
  // Called before an expired A/AAAA entry with an address list goes:
  // (list, address as IPv4-mapped or IPv6, owner name text with trailing dot).
  void setAddressListHook(function<void(const string&, const IPAddr6&, const string&)> hook) {
    listHook_ = static_cast<function<void(const string&, const IPAddr6&, const string&)>&&>(hook);
  }

  // --- storing ---
  // Stores one record; false when nothing was stored. A sectionOnly record
  // is not stored next to answer data of its name and type; answer data
  // replaces sectionOnly entries.
  bool insert(const DnsRecord& rec, bool isStatic, bool authoritative, const string& addressList,
              bool sectionOnly = false);
  // Stores the usable records of an upstream reply to the question it asks:
  // answers on the question's name or its CNAME chain, and, as sectionOnly
  // entries, authority and additional records whose owner is the question's
  // name or an ancestor of it, or a name that a record stored from this
  // reply points at. A reply with TC set, without exactly one question, or
  // with rcode other than 0 is not stored. Returns the number stored.
  unsigned insertReply(const DnsMessage& reply, const string& addressList);
  // Name-error marker for `name` (TTL cut to the max TTL).
  void insertNameError(const DnsName& name, uint32_t ttl);
  // From a name-error reply: the first SOA of the authority section owned by
  // `name` or an ancestor gives the marker, TTL = min(record TTL, minimum).
  // False when there is none.
  bool insertNameErrorFromReply(const DnsMessage& reply, const DnsName& name);
  // Static name-error mark (a static NXDOMAIN entry): lasts until removed,
  // whatever lies below the name.
  void addStaticNameError(const DnsName& name, uint32_t ttl);
  bool removeStaticNameError(const DnsName& name);
  // Removes the static entry with this name, type and data.
  bool removeStatic(const DnsRecord& rec);

  // --- reading ---
  // Matching entries of one name (qtype 255 = any), rotated. sectionOnly
  // entries only with withSectionData (filling authority and additional
  // sections).
  vector<CacheEntry*> lookup(const DnsName& name, uint16_t qtype, bool& staticSeen, bool withSectionData = false);
  // Records for name/qtype following CNAMEs; owner = the name looked up,
  // TTL = remaining time. Empty on a loop or a dead end. feeds may be null.
  vector<DnsRecord> resolve(const DnsName& name, uint16_t qtype, bool includeCname, bool& staticSeen,
                            vector<DnsListFeed>* feeds, bool withSectionData = false);
  // True when the name or an ancestor carries a name-error mark.
  bool isNameError(const DnsName& name);
  // Makes the dynamic entries of name/type expire now.
  void expireNow(const DnsName& name, uint16_t type);
  CacheNode* findNode(const DnsName& name) const;
  // The node of the longest suffix of `name` that the tree holds (the root
  // at least); depth = its number of labels.
  CacheNode* deepestNode(const DnsName& name, unsigned& depth) const;
  // lookup() on a node already found.
  void lookupAt(CacheNode* node, uint16_t qtype, bool& staticSeen, vector<CacheEntry*>& out,
                bool withSectionData = false);
  // False when no static entry is held (the static CNAME walk has nothing
  // to find then).
  bool hasStaticEntries() const { return staticEntries_ != 0; }

  // --- upkeep ---
  // Removes expired entries (all dynamic ones with forceExpire) and empty
  // nodes at and below `node`; true when the node is left empty.
  bool expireWalk(CacheNode* node);
  // Every dynamic entry and name-error marker goes; static entries stay.
  void flush();
  // Expiry walk, then LRU eviction while more than the limit is held, at
  // most kEvictPerPass entries per call.
  void maintain();
  // Runs maintain() every 10 s from the process's loop.
  void startMaintenance();
  // False when static entries alone fill the limit: a dynamic entry could
  // not be stored whatever is evicted.
  bool hasRoom() const;
  static const unsigned kEvictPerPass = 4096;
  static const unsigned kEvictPerInsert = 16;

  unsigned entryCount() const { return table_.count(); }
  unsigned lruCount() const { return lruSize_; }
  // "TYPE:ttl=data S" or "TYPE:ttl=data <seconds left>"
  string entryText(const CacheEntry& e) const;
  // The name of a node (the owner of its entries).
  static DnsName ownerName(const CacheNode* node);

 private:
  friend class CacheTable;
  CacheNode* makePath(const DnsName& name, bool& blocked, bool isStatic);
  CacheNode* child(CacheNode* parent, string_view label);
  void dropNode(CacheNode* n);
  void addEntry(CacheNode* node, CacheEntry* e);
  void removeEntry(CacheEntry* e);
  // Evicts least recently used dynamic entries until `bytes` more fit under
  // the limit: at least kEvictPerInsert of them, or as many as free `bytes`
  // and the `grown` bytes the insert already took (new nodes); the nodes
  // they leave empty go, except `keep`. True when the bytes fit or as much
  // was freed.
  bool makeRoom(size_t bytes, size_t grown, CacheNode* keep);
  void evictOldest(CacheNode* keep);
  // Frees `n` and its ancestors while they are empty (never the root or
  // `keep`).
  void pruneFrom(CacheNode* n, CacheNode* keep = nullptr);
  void matchEntries(CacheNode* node, uint16_t qtype, bool& staticSeen, vector<CacheEntry*>& out,
                    bool withSectionData);
  NodeEntries::Range entriesOf(const CacheNode* n) const { return n->entries.in(table_); }
  // The LRU list of the dynamic entries, least recently used first.
  void lruPush(CacheEntry* e);
  void lruUnlink(CacheEntry* e);
  void lruTouch(CacheEntry* e) {
    lruUnlink(e);
    lruPush(e);
  }

  CacheNode* root_;
  CacheTable table_;
  uint32_t lruHead_ = 0, lruTail_ = 0;
  unsigned lruSize_ = 0;
  uint32_t now_ = 0;
  uint32_t maxTtl_ = 604800;
  uint32_t sizeKiB_ = 2048;
  size_t limit_ = 102400;
  size_t held_ = 0;
  size_t staticHeld_ = 0;     // the part of held_ that static entries take
  unsigned replaced_ = 0;     // entries evicted for newer ones since the last maintenance
  uint64_t totalRam_ = 0;
  bool forceExpire_ = false;
  unsigned staticEntries_ = 0;
  function<void(const string&, const IPAddr6&, const string&)> listHook_;
  map<const CacheEntry*, string> lists_;  // the address lists of the entries with hasList
  zl::Timer maintainTimer_;
};
