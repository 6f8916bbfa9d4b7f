// The graph rule tables QConfBox (handler 2), IConfBox (3), CMConfBox (5)
// and VTConfBox (7): which objects are graphed, whether their history is
// stored, and which client addresses may see the graphs.
//
// A rule's allowAddress is a prefix of client addresses (IPv4 clients are
// IPv4-mapped IPv6 addresses). The default prefix is empty: every address.
// Stored in the IPv4 form (be32 1 address, be32 2 netmask) when it is an IPv4
// prefix or the empty prefix, else in the IPv6 form (addr6 5, u32 6 length).
#pragma once

#include "core/addr.h"
#include "core/function.h"
#include "platform/qbox/amap.h"

namespace graphing {

enum class RuleKind { Queue, Iface, CpuMem, Health };

struct Prefix {
  IPAddr6 addr{};
  unsigned len = 0;  // 0: every address
  bool holds(const IPAddr6& client) const;
};

class RuleObject : public Object {
 public:
  explicit RuleObject(RuleKind kind) : kind_(kind) {}
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
  string name() const override { return string("graphing rule"); }

  RuleKind kind() const { return kind_; }
  Prefix allow;
  bool storeOnDisk = true;
  bool disabled = false;
  unsigned target = 0;     // queue or interface id; 0 = all
  bool allowTarget = true; // queues: clients in the queue's sources too

  bool enabled() const { return !disabled; }

 private:
  RuleKind kind_;
};

// What a rule change means to the sampler: the rule before and after (null
// on add / remove), called once the table holds the new state.
typedef function<void(const RuleObject* before, const RuleObject* after)> RuleHook;

class RuleTable : public AMap {
 public:
  RuleTable(RuleKind kind, const char* storePath, const char* initLine);

  void init() override;
  Object* createObject() override { return new RuleObject(kind_); }
  zl::message check(Object* before, Object* after) override;
  void afterAdd(Object* obj) override;
  void afterSet(Object* obj) override;
  void afterRemove(Object* obj) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

  void setHook(RuleHook hook) { hook_ = hook; }
  // Optional: the answer to a numbered command (name lists, access).
  void setCommand(function<zl::message(const zl::message&, unsigned)> cmd) { command_ = cmd; }

  RuleKind kind() const { return kind_; }
  RuleObject* rule(Object* o) const { return static_cast<RuleObject*>(o); }
  // Enabled rules (all, or only those with storeOnDisk).
  unsigned enabledCount(bool storedOnly = false) const;
  // Enabled rules for all objects (target 0), optionally only stored ones.
  unsigned allCount(bool stored) const;
  // Whether object `id` is wanted: -1 no; else its store flag 0 (not
  // stored), 1 (a rule names it, with storeOnDisk) or 2 (a stored rule for all).
  int wanted(unsigned id) const;
  // An enabled rule's prefix holds the client (and, when `id` is not 0, the
  // rule names 0 or id).
  bool allows(const IPAddr6& client, unsigned id = 0) const;

 private:
  RuleKind kind_;
  const char* initLine_;
  RuleHook hook_;
  function<zl::message(const zl::message&, unsigned)> command_;
  RuleObject* pendingOld_ = nullptr;
};

}  // namespace graphing
