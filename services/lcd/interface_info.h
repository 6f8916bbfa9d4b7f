// InterfaceInfo: the panel's table of the router's interfaces (handler 3,
// "/zelu/store/glintpad-interface"), learned from the network service's
// interfaces [20, 0].
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/amap.h"
#include "services/lcd/link_stats.h"
#include "services/lcd/stats_series.h"

namespace lcd {

class InterfaceEntry : public Object {
 public:
  ~InterfaceEntry() override { freeDetails(); }
  void freeDetails() {
    delete traffic;
    delete packets;
    traffic = packets = nullptr;
  }
  string name() const override { return string("item"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  // True for Ethernet (1) and plain wireless (35) entries.
  bool plain() const { return type == 1 || type == 35; }
  bool wireless() const { return (type & ~0x40000000u) == 35; }

  // Stored.
  bool disabled = false;
  uint32_t slideTime = 10;
  uint64_t maxSpeed = 0;
  bool single = false;
  bool defaultWireless = false;
  uint32_t type = 0;

  // Run-time.
  string ifName;
  uint32_t flags = 0;
  int32_t index = -1;
  bool known = false;
  uint64_t derivedMax = 0;
  Graph* traffic = nullptr;  // series 0 and 1
  Graph* packets = nullptr;  // series 2 and 3
  LastCounters last;
};

class InterfaceInfo : public AMap {
 public:
  InterfaceInfo();
  ~InterfaceInfo() override;

  Object* createObject() override;
  zl::message checkRestore(Object* obj) override;

  // Starts the two get-alls of [20, 0] (Ethernet, then wireless); each
  // object goes to getStats.
  void loadInterfaces();
  void stopLoading();
  void getStats(const zl::message& obj);
  bool loaded() const { return loaded_; }
  void clearLoaded() { loaded_ = false; }
  bool hasWirelessInterface(const InterfaceEntry* except = nullptr) const;
  InterfaceEntry* entry(uint32_t id) const { return static_cast<InterfaceEntry*>(find(id)); }

  // Sampling of the kernel's counters, once a second over rtnetlink.
  void stopStatistics();
  // Every entry forgets its graphs, counters and description.
  void resetAll();
  void sampleTick();
  void readReplies();
  // Pages told of every change of an entry; the token removes it again.
  unsigned addChangeListener(function<void(InterfaceEntry*)> cb) {
    changeListeners_.push_back({++lastToken_, static_cast<function<void(InterfaceEntry*)>&&>(cb)});
    return lastToken_;
  }
  void removeChangeListener(unsigned token) {
    for (size_t i = 0; i < changeListeners_.size(); ++i)
      if (changeListeners_[i].token == token) {
        changeListeners_.erase(changeListeners_.begin() + i);
        return;
      }
  }
  // Pages that want every sample (entry, sample message).
  void addSampleListener(function<void(InterfaceEntry*, const zl::message&)> cb) {
    sampleListeners_.push_back(static_cast<function<void(InterfaceEntry*, const zl::message&)>&&>(cb));
  }

 private:
  bool loaded_ = false;
  unsigned getall_[2] = {0xffffffffu, 0xffffffffu};
  unsigned done_ = 0;
  void ensureSampler();
  void sample(InterfaceEntry* e, const LinkCounters& c);
  int netlink_ = -1;
  unsigned sampleTimer_ = 0;
  uint32_t lastTick_ = 0;
  vector<function<void(InterfaceEntry*, const zl::message&)>> sampleListeners_;
  struct ChangeListener {
    unsigned token;
    function<void(InterfaceEntry*)> cb;
  };
  vector<ChangeListener> changeListeners_;
  unsigned lastToken_ = 0;
};

}  // namespace lcd
