// Static DNS entries: the administrator's fixed answers (A, AAAA, CNAME, NS,
// MX, TXT, SRV), name errors (NXDOMAIN) and forwarding (FWD), matched by
// exact name, by regular expression or by name and all its subdomains. The
// entries are the ordered table of handler 3, kept in
// /zelu/store/resolver/static. Plain-name entries live in the DNS cache as
// static entries; the others form the scan list that lookupStatic walks.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/sechlist.h"
#include "core/sectree.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/aomap.h"
#include "platform/qmsg/regex.h"
#include "services/resolver/cache.h"
#include "services/resolver/dns_record.h"

struct StaticDupLink : secmap_node {};
struct StaticScanLink : seclist_node {};

class StaticEntry : public OObject, public StaticDupLink, public StaticScanLink {
 public:
  string comment;
  string nameText;  // exact name ("" = none)
  string regexp;    // pattern on the query name ("" = none)
  uint32_t ttl = 86400;
  bool dynamic = false;
  bool disabled = false;
  uint32_t type = 0;  // DnsType value, FWD or NXDOMAIN
  IPAddr addr{0};     // A data, FWD forward-to IPv4
  IPAddr6 addr6{};    // AAAA data, FWD forward-to IPv6
  string data;        // NS/CNAME target, MX exchange, TXT text, SRV target, FWD forward-to name
  uint32_t num[3] = {0, 0, 0};  // MX preference; SRV priority, weight, port
  bool matchSubdomain = false;
  string addressList;
  ReArea re;          // compiled regexp

  ~StaticEntry() override;
  string name() const override { return string("static dns entry"); }
  bool isStored() const override { return !dynamic; }
  bool isUndoable() const override { return !dynamic; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  // On the scan list rather than in the cache.
  bool scanned() const { return !regexp.empty() || type == DnsType::FWD || matchSubdomain; }
  // "TYPE-name(ttl:.. dis:.. dyn:..): "
  string logPrefix() const;
};

struct StaticResult {
  bool matched = false;
  bool nameError = false;
  IPAddr forward4{0};
  IPAddr6 forward6{};
  string forwardName;
  string addressList;
  // Whether any entry was looked at (false: the scan list is empty).
  bool scanned = false;
  bool hasForward() const { return forward4.addr || !forward6.empty() || !forwardName.empty(); }
};

class StaticTable : public AOmap {
 public:
  explicit StaticTable(DnsCache& cache, const char* storePath = "/zelu/store/resolver/static");
  ~StaticTable() override;

  // Called after every add, change and removal with "no enabled entry is
  // dynamic" (the DNS listener's leave-allowed flag).
  void setLeaveListener(function<void(bool)> fn) { leaveListener_ = static_cast<function<void(bool)>&&>(fn); }
  bool leaveAllowed() const;

  // Scan-list lookup for one query: appends the answers of matching entries
  // of type qtype (owner = the queried name).
  StaticResult lookupStatic(const DnsName& name, uint16_t qtype, vector<DnsRecord>& answers);
  // The record an entry answers with; false when it cannot be built.
  static bool buildStaticRecord(const StaticEntry& e, DnsRecord& out);
  void addStaticToCache(const StaticEntry& e);
  void removeStaticFromCache(const StaticEntry& e);

  void init() override;
  Object* createObject() override;
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkRestore(Object* obj) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
  zl::message checkMove(Object* obj) override;
  void afterAdd(Object* obj) override;

 private:
  struct DupLess {
    bool operator()(const StaticEntry& a, const StaticEntry& b) const;
  };
  typedef sectree<StaticEntry, StaticDupLink, DupLess> DupIndex;

  zl::message checkStaticEntry(StaticEntry* e, const StaticEntry* prev, const StaticEntry* searchAs);
  void linkScan(StaticEntry* e);
  void report(const StaticEntry* leaving = nullptr, const StaticEntry* joining = nullptr);

  DnsCache& cache_;
  DupIndex dups_;
  seclist<StaticEntry, StaticScanLink> scan_;
  function<void(bool)> leaveListener_;
};
