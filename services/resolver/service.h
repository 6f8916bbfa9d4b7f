// The DNS service process: the resolver looper (bus service 14) with its
// resolve commands and RESOLVE notifications, the settings record (handler
// 2, /zelu/store/resolver/config), the dynamic upstream servers (handler 4),
// the active server list and /rw/resolv.conf. The looper owns every part of
// the service: cache, request resolver, listeners, DNS-over-HTTPS pool,
// static entries, block lists and address lists.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/aholder.h"
#include "platform/qbox/amap.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/lstream.h"
#include "platform/qmsg/runner.h"
#include "services/resolver/addrlist.h"
#include "services/resolver/blocklist.h"
#include "services/resolver/cache.h"
#include "services/resolver/doh.h"
#include "services/resolver/resolver.h"
#include "services/resolver/static_entries.h"
#include "services/resolver/throttle.h"

class ResolverLooper;

// The settings record (object name "dns").
class ResolverSettings : public Object {
 public:
  vector<UpstreamServer> statics;   // 10 (and the older 1/7, 2/8)
  vector<UpstreamServer> dynamics;  // 11, replies only
  bool remote = false;              // 3
  uint32_t cacheKiB = 2048;         // 4
  uint32_t maxTtl = 604800;         // 6
  uint32_t maxUdp = 4096;           // 9
  uint32_t serverTimeoutMs = 2000;  // 12
  uint32_t totalTimeoutMs = 10000;  // 13
  uint32_t maxQueries = 100;        // 14
  uint32_t maxTcp = 20;             // 15
  string dohUrl;                    // 16
  bool dohVerify = false;           // 17
  uint32_t dohConnections = 5;      // 18
  uint32_t dohQueries = 50;         // 19
  uint32_t dohTimeoutMs = 5000;     // 20
  uint32_t addrListExtra = 0;       // 21, seconds

  string name() const override { return string("dns"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class SettingsHolder : public AHolder {
 public:
  explicit SettingsHolder(ResolverLooper& looper, const char* storePath = "/zelu/store/resolver/config");
  ResolverSettings& settings() const { return *static_cast<ResolverSettings*>(object()); }

  Object* createObject() override { return new ResolverSettings; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message check(Object* before, Object* now) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  void loadPermData(const zl::message& data) override;
  void savePermData(zl::message& data) override;

 private:
  ResolverLooper& looper_;
};

// A dynamic upstream server (object name "item").
class DynServer : public Object {
 public:
  IPAddr v4{0};
  IPAddr6 v6{};
  uint32_t flags = 0;  // bit 0: exclusive
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class DynServerTable : public AMap {
 public:
  explicit DynServerTable(ResolverLooper& looper) : AMap(nullptr, 1, 0xfffffffeu), looper_(looper) {}
  Object* createObject() override { return new DynServer; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  void afterAdd(Object* obj) override;
  void afterRemove(Object* obj) override;

 private:
  ResolverLooper& looper_;
};

class ResolverLooper : public zl::Looper {
 public:
  ResolverLooper();
  ~ResolverLooper() override;

  // Loads the tables and starts the clock; call after construction.
  void start();
  void stop();

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  void subscriptionRemoved(const zl::Subscription& sub) override;

  // Settings check passed: makes them take effect.
  void applySettings(const ResolverSettings& now, const ResolverSettings* before);
  // Rebuilds the active server list and /rw/resolv.conf; `announce` sends
  // the settings change notice.
  void updateServers(bool announce);
  void updateServersFrom(ResolverSettings& s, bool announce);
  void setHotspot(bool on, uint16_t port);
  void restartListeners();

  // Log streams (null while the logging service mutes them).
  ostream* serviceLog();
  ostream* errorLog();
  ostream* warningLog();
  ostream* packetLog();

  DnsCache cache;
  DnsResolver resolver;
  ThrottledLog dohThrottle;
  ThrottledLog cacheThrottle;
  DohPool doh;
  AddrList addrList;
  BlockListStore blocks;
  SettingsHolder settings;
  StaticTable statics;
  DynServerTable dynServers;
  BlockListTable adlist;

 private:
  void tick();

  zl::lstream svcLog_;
  zl::lstream errLog_;
  zl::lstream warnLog_;
  zl::lstream pktLog_;
  unsigned resolveSubscribers_ = 0;
  bool hotspotOn_ = false;
  uint16_t hotspotPort_ = 0;
  zl::Timer clock_;
};

// Set by the SIGUSR1 handler; the looper's clock acts on it.
extern volatile int gResolverLeaveAsked;
