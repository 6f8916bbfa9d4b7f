// The graphing process: its handlers in their bus numbers, the start
// sequence, the global clock check, the store flush and the leave delay.
#pragma once

#include "platform/qmsg/looper.h"
#include "platform/qmsg/runner.h"
#include "services/graphing/boxes.h"
#include "services/graphing/main_conf.h"
#include "services/graphing/process.h"
#include "services/graphing/rules.h"
#include "services/graphing/system_src.h"
#include "services/graphing/traffic.h"

namespace graphing {

class Service : public Process {
 public:
  Service();
  ~Service() override;

  // Creates, registers and loads the handlers, checks the clock; `servlet`
  // (may be null) becomes handler 100. Then runs the loop.
  int run(zl::Handler* servlet);

  void refreshClock() override;
  void writeChangesToStore() override;
  uint32_t pageRefresh() const override;
  void samplersChanged() override;

  // The interval code passed the settings check.
  void applyInterval(uint32_t code);

 private:
  class Loop : public zl::Looper {
   public:
    explicit Loop(Service& s) : s_(s) {}
    void cmdShutdown() override;

   private:
    Service& s_;
  };

  void clockCheck();
  void clockChecked();
  bool anyStored() const;

  Loop* loop_;
  MainConfBox main_;
  RuleTable qconf_, iconf_, cmconf_, vtconf_;
  QueueTable queues_;
  IfaceTable ifaces_;
  CpuMemTable cpumem_;
  HealthHolder volt_, temp_;
  VoltTempStorage health_;
  DataBox dataBox_;
  ConfBox confBox_;

  bool shuttingDown_ = false;
  bool ready_ = false;  // handlers loaded
  unsigned intervalTicks_ = 30000;
  int32_t lastStore_ = 0;
  unsigned clockTries_ = 0;
  zl::Timer storeTimer_, clockTimer_;
};

}  // namespace graphing
