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
  bool virtualWireless() const { return type == (35u | 0x40000000u); }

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
  // Ethernet details: the value of key 1101 (-1 when missing) and the
  // current link rate in bit/s (0: none).
  int64_t ethDetail = -1;
  uint64_t linkSpeed = 0;
  vector<unsigned char> hwAddr;  // raw key 1001
  Graph* traffic = nullptr;  // series 0 and 1
  Graph* packets = nullptr;  // series 2 and 3
  int seriesType = 0;        // graph shown: 0 bandwidth, 1 packets
  LastCounters last;
  // Wireless details: SSID (2003), mode (2002), status (3100) and the
  // security profile's id (2225); -1 when missing.
  string ssid;
  int64_t mode = -1;
  int64_t status = -1;
  int64_t profile = -1;
};

class InterfaceInfo : public AMap {
 public:
  InterfaceInfo();
  ~InterfaceInfo() override;

  Object* createObject() override;
  zl::message checkRestore(Object* obj) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;

  // Watching the network service's interface notices (while the panel is
  // on): gone interfaces are reset, changed ones read again.
  void watchNetwork();
  void unwatchNetwork();
  // Command 1 shows an interface on the single-interface page: the panel
  // does it (the id is in the table).
  void setShowInterface(function<void(uint32_t)> show) { showInterface_ = static_cast<function<void(uint32_t)>&&>(show); }
  // While the panel is off: asks the network service for the type of
  // every stored entry that has none yet and stores it.
  void fetchMissingTypes();
  // Reads one interface again (the reply goes through getStats).
  void requestInterface(uint32_t id);
  // The interface becomes the default wireless interface (key 304), every
  // other entry loses the flag; each change is announced.
  void makeDefaultWireless(InterfaceEntry* e);

  // Starts the two get-alls of [20, 0] (Ethernet, then wireless); each
  // object goes to getStats.
  void loadInterfaces();
  void stopLoading();
  void getStats(const zl::message& obj);
  bool loaded() const { return loaded_; }
  void clearLoaded() { loaded_ = false; }
  bool hasWirelessInterface(const InterfaceEntry* except = nullptr) const;
  InterfaceEntry* entry(uint32_t id) const { return static_cast<InterfaceEntry*>(find(id)); }
  // The present entry after (before) `e` in table order, round the end;
  // `e` itself when it is the only one, null when none is present.
  InterfaceEntry* nextPresent(const InterfaceEntry* e) const;
  InterfaceEntry* previousPresent(const InterfaceEntry* e) const;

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
  unsigned addSampleListener(function<void(InterfaceEntry*, const zl::message&)> cb) {
    sampleListeners_.push_back({++lastToken_, static_cast<function<void(InterfaceEntry*, const zl::message&)>&&>(cb)});
    return lastToken_;
  }
  void removeSampleListener(unsigned token) {
    for (size_t i = 0; i < sampleListeners_.size(); ++i)
      if (sampleListeners_[i].token == token) {
        sampleListeners_.erase(sampleListeners_.begin() + i);
        return;
      }
  }
  // Pages told of every security profile of the wireless service [88, 14]:
  // the first listener subscribes to its notices and reads all profiles,
  // the last one removed unsubscribes.
  unsigned addProfileListener(function<void(const zl::message&)> cb);
  void removeProfileListener(unsigned token);
  // Pages that want the interfaces read again every second (the wireless
  // signal readings come with them): each interface object read goes to
  // every such listener. The first listener starts the reading at once,
  // the last one removed stops it.
  unsigned addReloadListener(function<void(const zl::message&)> cb);
  void removeReloadListener(unsigned token);
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  // Entries sampled each second (each gives one sample per second).
  unsigned sampledCount() const;

 private:
  bool loaded_ = false;
  // The default-selection flag: set from the start of a listing of the
  // interfaces until both of its get-alls ended. Meanwhile notices about
  // interfaces that are neither Ethernet nor plain wireless are not taken
  // (the listing reads them), and a wireless interface described while no
  // other one is in the table becomes the default.
  bool selecting_ = false;
  function<void(uint32_t)> showInterface_;
  bool watching_ = false;
  zl::message cmdNetworkNotice(const zl::message& req);
  // Notices of the network service: is the interface one to read again?
  bool relevant(const zl::message& obj) const;
  // The entry's interface is gone (or the entry removed): it leaves the
  // sampler, loses its graphs and details and is told as not known.
  void resetEntry(InterfaceEntry* e);
  void tellChanged(InterfaceEntry* e);
  void printError(const char* op, const zl::message& reply) const;
  unsigned getall_[2] = {0xffffffffu, 0xffffffffu};
  unsigned done_ = 0;
  void ensureSampler();
  void sample(InterfaceEntry* e, const LinkCounters& c);
  int netlink_ = -1;
  unsigned sampleTimer_ = 0;
  uint32_t lastTick_ = 0;
  struct SampleListener {
    unsigned token;
    function<void(InterfaceEntry*, const zl::message&)> cb;
  };
  vector<SampleListener> sampleListeners_;
  struct ProfileListener {
    unsigned token;
    function<void(const zl::message&)> cb;
  };
  vector<ProfileListener> profileListeners_;
  vector<ProfileListener> reloadListeners_;
  unsigned reloadTimer_ = 0;
  unsigned reloadGetall_[2] = {0xffffffffu, 0xffffffffu};
  void reloadTick();
  void stopReload();
  unsigned profileGetall_ = 0xffffffffu;
  void tellProfile(const zl::message& profile);
  struct ChangeListener {
    unsigned token;
    function<void(InterfaceEntry*)> cb;
  };
  vector<ChangeListener> changeListeners_;
  unsigned lastToken_ = 0;
};

}  // namespace lcd
