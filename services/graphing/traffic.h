// The traffic data tables: QIODataCircle (handler 1, the queues of the
// network service's queue table [20,9]) and IIODataCircle (handler 4, its
// interfaces [20,0]). Each samples its objects' byte counters every 300 s
// into traffic items, follows the network service's notices, parks the
// history of an object that goes away until it comes back, and answers
// the servlet's ring data and statistics commands.
//
// The tables are data tables: get, get-all and count as the table library
// answers them; add, set and remove are refused. Their store is written
// only on request (the process's store flush): a changed item is queued
// and its record made at the flush.
#pragma once

#include "core/addr.h"
#include "platform/qbox/amap.h"
#include "platform/qmsg/runner.h"
#include "services/graphing/circle.h"
#include "services/graphing/rules.h"

namespace graphing {

// The request comes from exactly this bus path: notices of the network
// service's tables count only from the table they are about.
bool sentBy(const zl::message& req, const vector<unsigned>& path);

class TrafficObject : public Object {
 public:
  explicit TrafficObject(bool queue) : queue_(queue) {}
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
  bool isStored() const override { return storeFlag != 0; }
  bool isUndoable() const override { return false; }
  bool isNotified() const override { return false; }

  CircleItem item{EntryKind::Traffic};
  string label;            // queue or interface name
  int storeFlag = 0;       // 0 not stored, 1 a rule names it, 2 a rule for all
  bool seen = false;
  bool dirty = false;      // queued for the next store flush
  unsigned pending = 0xffffffffu;  // outstanding counter request
  // Queues only.
  uint64_t limitTotal = 0, limitIn = 0, limitOut = 0, maxTotal = 0, maxIn = 0, maxOut = 0;
  Prefix dst;
  vector<Prefix> sources;
  bool dynamic = false;

 private:
  bool queue_;
};

class TrafficTable : public AMap {
 public:
  TrafficTable(bool queues, const char* storePath, RuleTable& rules);
  ~TrafficTable() override;

  Object* createObject() override { return new TrafficObject(queues_); }
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;

  TrafficObject* item(Object* o) const { return static_cast<TrafficObject*>(o); }
  TrafficObject* findItem(unsigned id) const { return item(find(id)); }
  // The object with that name: a name found before is looked up by the id
  // it had (sorted hints), which holds while that object keeps the name;
  // otherwise the table is walked and the first in id order is taken (so
  // of two objects with one name, the one found first while it keeps it).
  TrafficObject* findByName(const string& name) const;

  // Sampler state: 0 never started, 1 running, 2 stopped.
  int state() const { return state_; }
  bool loaded() const { return loaded_; }
  // The rule start: at once, or for the rest of the period.
  void startUpdates();
  void stopUpdates();
  // The clock check's restart.
  void restart();
  void rebaseAll(int32_t nowUp, int32_t nowWall);
  // Makes the queued items' records and writes the store.
  void flush();
  // Uptime of the last update (or of the newest restored item).
  int32_t lastUpdate() const { return lastUpdate_; }
  bool anyStored() const;

  // A rule of the table's rule table changed.
  void rulesChanged(const RuleObject* before, const RuleObject* after);

 protected:
  virtual void update() = 0;
  virtual void initialListing() = 0;
  virtual void subscribe(bool on) = 0;
  virtual const char* tag() const = 0;
  // First-start wait (s) when a recent update was restored.
  virtual int32_t firstWait() const = 0;

  void markChanged(TrafficObject* o);
  // Sets the item's store flag; a newly stored item is written at once.
  void setFlag(TrafficObject* o, int flag);
  // Adds a new item (or one restored from parking under `parkKey`).
  TrafficObject* createItem(unsigned id, const string& parkKey, bool* fromPark);
  // Parks the item's history under `key` and removes the item.
  void park(TrafficObject* o, const string& key);
  void drop(TrafficObject* o);
  // An item's outstanding counter request is dropped (its reply never used).
  virtual void cancelPending(TrafficObject* o);
  // After the table was loaded: start, or clear the store when no rule is on.
  void loadAndArm(unsigned firstUpdateTicks, unsigned listTicks);

  RuleTable& rules_;
  bool queues_;
  int state_ = 0;
  bool loaded_ = false;
  bool started_ = false;  // started once since the process began
  int32_t lastUpdate_ = 0;
  bool haveLast_ = false;
  zl::Timer updateTimer_, listTimer_, retryTimer_;

 private:
  struct Parked {
    string key;
    TrafficObject* holder;
  };
  vector<Parked> parked_;
  vector<unsigned> dirty_;
  struct NameHint {
    string name;
    unsigned id;
  };
  // Names found by findByName, sorted; at most about twice the objects.
  mutable vector<NameHint> hints_;
  size_t hintAt(const string& name) const;

 protected:
  TrafficObject* unpark(const string& key);
  bool isParked(const string& key) const;
};

class IfaceTable : public TrafficTable {
 public:
  explicit IfaceTable(RuleTable& rules);
  void init() override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  // IConfBox command 4: names of the interfaces the client may see.
  zl::message nameList(const zl::message& req) const;

 protected:
  void update() override;
  void initialListing() override;
  void subscribe(bool on) override;
  const char* tag() const override { return "IIODataCircle"; }
  int32_t firstWait() const override { return 150; }

 private:
  void requestList(bool upd, unsigned cookie);
  void onList(const zl::message& reply, bool upd, int32_t t);
  // Samples a listed interface from the counters of its list entry (asked
  // at uptime t).
  void sampleListed(TrafficObject* o, const zl::message& obj, int32_t t);
  void requestCounters(TrafficObject* o);
  void cancelPending(TrafficObject* o) override;
  // Posts queued counter requests while fewer than IN_FLIGHT are out.
  void pumpCounters();
  void postCounters(TrafficObject* o);
  void cancelCounters(TrafficObject* o);
  string parkKey(unsigned id) const;

  enum : unsigned { IN_FLIGHT = 32 };
  vector<unsigned> toAsk_;  // ids waiting for their counter request
  size_t askAt_ = 0;
  unsigned inFlight_ = 0;
};

class QueueTable : public TrafficTable {
 public:
  explicit QueueTable(RuleTable& rules);
  void init() override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  // QConfBox command 1: names of the queues the client may see.
  zl::message nameList(const zl::message& req) const;
  // The client may see this queue.
  bool allows(const TrafficObject* q, const IPAddr6& client) const;

 protected:
  void update() override;
  void initialListing() override;
  void subscribe(bool on) override;
  const char* tag() const override { return "QIODataCircle"; }
  int32_t firstWait() const override { return 300; }

 private:
  void requestList(bool upd, unsigned cookie);
  void onList(const zl::message& reply, bool upd);
  void takeQueue(const zl::message& q, bool upd, bool create);
};

}  // namespace graphing
