// The router's own figures: CMDataCircle (handler 6) keeps CPU load, used
// memory and used disk as counter items 1, 2 and 3, sampled from the system
// service's usage [24,2]; the health history is one voltage item
// (VTDataCircle, handler 8) and one temperature item (TMPDataCircle,
// handler 9), sampled from its sensors [24,14] by VoltTempStorage. Memory
// and disk arrive in KiB and are kept in KiB (K_SCALE in the replies).
//
// Requests to the system service are posted and wait at most 60 s; an
// error or a time-out is no sample (never 0), and the next period tries
// again.
#pragma once

#include "platform/qbox/aholder.h"
#include "platform/qbox/amap.h"
#include "platform/qmsg/runner.h"
#include "services/graphing/circle.h"
#include "services/graphing/rules.h"

namespace graphing {

class CounterObject : public Object {
 public:
  explicit CounterObject(EntryKind kind = EntryKind::Counter) : item(kind) {}
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
  bool isStored() const override { return stored; }
  bool isUndoable() const override { return false; }
  bool isNotified() const override { return false; }

  CircleItem item;
  bool stored = false;
  bool dirty = false;
  uint32_t total = 0;  // memory or disk size (KiB)
};

// One usage reading of [24,2]; a figure is valid only when it was given
// and makes sense (used = total - free needs free <= total).
struct Usage {
  bool ok = false;
  uint32_t cpu = 0;
  bool memValid = false, diskValid = false;
  uint32_t memTotal = 0, memUsed = 0, diskTotal = 0, diskUsed = 0;
};
Usage parseUsage(const zl::message& reply);

class CpuMemTable : public AMap {
 public:
  explicit CpuMemTable(RuleTable& rules);
  void init() override;
  Object* createObject() override { return new CounterObject(); }
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

  CounterObject* itemAt(unsigned id) const { return static_cast<CounterObject*>(find(id)); }
  int state() const { return state_; }
  void startUpdates();
  void stopUpdates();
  void restart();
  void rebaseAll(int32_t nowUp, int32_t nowWall);
  void flush();
  bool stored() const;
  void rulesChanged(const RuleObject* before, const RuleObject* after);
  // CMConfBox command 7.
  zl::message access(const zl::message& req) const;

 private:
  void update();
  void requestUsage(bool sample);
  void markStored(bool on);
  void markChanged(CounterObject* o);

  RuleTable& rules_;
  int state_ = 0;
  bool loaded_ = false, started_ = false;
  zl::Timer updateTimer_, retryTimer_;
};

class HealthHolder : public AHolder {
 public:
  HealthHolder(EntryKind kind, const char* path, const char* name);
  Object* createObject() override { return new CounterObject(kind_); }
  zl::message cmdSet(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  void init() override;

  CounterObject* obj() const { return static_cast<CounterObject*>(object()); }
  CircleItem& item() const { return obj()->item; }
  bool loaded() const { return loaded_; }
  void markChanged() { obj()->dirty = true; }
  void flush();
  // Answers for the servlet (set by the process).
  function<bool(const IPAddr6&)> allowed;

 private:
  EntryKind kind_;
  const char* name_;
  bool loaded_ = false;
};

class VoltTempStorage : public zl::Handler {
 public:
  VoltTempStorage(RuleTable& rules, HealthHolder& volt, HealthHolder& temp);
  // 0 not started, 1 running, 2 stopped.
  int state() const { return state_; }
  bool sensors() const { return sensors_; }
  void setSensors(bool on) { sensors_ = on; }
  void init();
  void startUpdates();
  void stopUpdates();
  void storeStats();
  void clearStore();
  void rulesChanged(const RuleObject* before, const RuleObject* after);
  zl::message access(const zl::message& req) const;

 private:
  void getHealth();
  void onHealth(const zl::message& reply);

  RuleTable& rules_;
  HealthHolder& volt_;
  HealthHolder& temp_;
  int state_ = 0;
  bool sensors_ = false;
  bool started_ = false;
  zl::Timer timer_, retryTimer_;
};

}  // namespace graphing
