// DnsCache: the records of upstream replies (dynamic, with an expiry) and the
// plain-name static entries (no expiry), kept as a tree of names with one
// node per label. Lookups follow CNAME records and rotate multi-record
// answers; name-error markers answer "does not exist"; a 10-second
// maintenance expires entries and evicts the least recently used ones while
// the process heap is over the limit. The entries are also the read-only bus
// table of handler 1 (CacheTable).
//
// Times are seconds on the service clock (setNow, updated by the looper once
// a second).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/sechlist.h"
#include "core/sectree.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/asecmap.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"
#include "services/resolver/dns_message.h"
#include "services/resolver/dns_name.h"
#include "services/resolver/dns_record.h"

class DnsCache;
class CacheNode;

// The links of an entry in its node's list and in the LRU list.
struct CacheNodeLink : seclist_node {};
struct CacheLruLink : seclist_node {};

class CacheEntry : public zl::SecEntry, public CacheNodeLink, public CacheLruLink {
 public:
  DnsRecord record;        // the TTL as stored; owner name = the node's name
  CacheNode* node = nullptr;
  uint32_t expiry = 0;     // dynamic entries only
  bool isStatic = false;
  // From an authority or additional section: fills those sections of later
  // replies but never answers a question (RFC 2181 5.4.1).
  bool sectionOnly = false;
  string addressList;      // address list fed by A/AAAA answers ("" = none)

  // A name-error marker (type NONE, class 0).
  bool isMarker() const { return record.type == DnsType::NONE && record.cls == 0; }

  string name() const override { return string("dns resource record"); }
  bool isStored() const override { return false; }
  bool isUndoable() const override { return false; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message&, unsigned) override {}
};

class CacheNode : public secmap_node {
 public:
  CacheNode* parent = nullptr;
  sectree_base children;                         // CacheNode by label, case-insensitive
  seclist<CacheEntry, CacheNodeLink> entries;    // newest first
  bool nameError = false;                        // a dynamic name-error marker is present
  uint16_t staticNameErrors = 0;                 // static NXDOMAIN entries on this name
  uint8_t labelLen = 0;
  char* label() { return reinterpret_cast<char*>(this + 1); }
  string_view labelView() const { return string_view(reinterpret_cast<const char*>(this + 1), labelLen); }
  bool hasNameError() const { return nameError || staticNameErrors; }
  bool empty() const { return entries.empty() && children.empty(); }

  static CacheNode* make(string_view label);
  static void destroy(CacheNode* n);
  CacheNode* findChild(string_view label) const;
  CacheNode* firstChild() const;
};

// The bus table of handler 1. Besides the standard listing: command 1 (flush,
// policy 0x80) drops every dynamic entry and name-error marker; command 2
// (policy 0x40) returns the first A entry (id order) holding field 5.
class CacheTable : public zl::ASecMap {
 public:
  explicit CacheTable(DnsCache& cache);
  DnsCache& cache() const { return cache_; }
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  // Change notices are built only while someone subscribes.
  void notifyChange(unsigned id, bool removed = false) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  void subscriptionRemoved(const zl::Subscription& sub) override;

 private:
  DnsCache& cache_;
  unsigned subscribers_ = 0;
};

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
  // Cache-size setting in KiB (room test); also sets limit = KiB * 1024.
  void setSizeKiB(uint32_t kib);
  uint32_t sizeKiB() const { return sizeKiB_; }
  void setLimit(size_t bytes) { limit_ = bytes; }
  size_t limit() const { return limit_; }
  void setBaseline(size_t bytes) { baseline_ = bytes; }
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
  // Expiry walk, then LRU eviction while the heap figure is over the limit.
  void maintain();
  // Runs maintain() every 10 s from the process's loop.
  void startMaintenance();
  bool hasRoom() const;
  // Heap figure the maintenance compares with the limit.
  size_t heapFigure() const;

  unsigned entryCount() const { return table_.count(); }
  unsigned lruCount() const { return lru_.size(); }
  // "TYPE:ttl=data S" or "TYPE:ttl=data <seconds left>"
  string entryText(const CacheEntry& e) const;

 private:
  friend class CacheTable;
  CacheNode* makePath(const DnsName& name, bool& blocked, bool isStatic);
  void addEntry(CacheNode* node, CacheEntry* e);
  void removeEntry(CacheEntry* e);
  void matchEntries(CacheNode* node, uint16_t qtype, bool& staticSeen, vector<CacheEntry*>& out,
                    bool withSectionData);

  CacheNode* root_;
  seclist<CacheEntry, CacheLruLink> lru_;
  CacheTable table_;
  uint32_t now_ = 0;
  uint32_t maxTtl_ = 604800;
  uint32_t sizeKiB_ = 2048;
  size_t limit_ = 102400;
  size_t baseline_ = 0;
  uint64_t totalRam_ = 0;
  bool forceExpire_ = false;
  unsigned staticEntries_ = 0;
  function<void(const string&, const IPAddr6&, const string&)> listHook_;
  zl::Timer maintainTimer_;
};
