// MainConfBox (handler 10): the service's settings, store record 0.
//   u32 1 storeInterval  1: every 300 s, 2: every 3600 s, 3: every 86400 s
//   u32 2 clockStamp     wall-clock seconds, refreshed while graphing runs
//   u32 4 pageRefresh    refresh of the pages in seconds, at most 86400
#pragma once

#include "core/function.h"
#include "platform/qbox/aholder.h"

namespace graphing {

class MainSettings : public Object {
 public:
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
  string name() const override { return string("Main Graphing Config"); }

  uint32_t storeInterval = 1;
  uint32_t clockStamp = 0;
  uint32_t pageRefresh = 300;
};

class MainConfBox : public AHolder {
 public:
  MainConfBox();
  void init() override;
  Object* createObject() override { return new MainSettings(); }
  zl::message getDefaultCfg() override { return zl::message(); }
  zl::message check(Object* before, Object* now) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

  MainSettings* settings() const { return static_cast<MainSettings*>(object()); }
  // Called with a store interval that passed the check.
  function<void(uint32_t)> onInterval;
};

// Store interval code 1..3 in hundredths of a second (0 for another code).
unsigned storeIntervalTicks(uint32_t code);

}  // namespace graphing
