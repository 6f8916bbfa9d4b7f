// The web proxy `velcache`: bus service 96.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/stdout_batch.h"
#include "platform/qmsg/store.h"
#include "platform/qmsg/util.h"
#include "services/velcache/acl.h"
#include "services/velcache/cache.h"
#include "services/velcache/file_tree.h"
#include "services/velcache/hotspot.h"
#include "services/velcache/proxy.h"
#include "services/velcache/settings.h"

int main() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  srand(unsigned(tv.tv_usec));

  zl::Looper looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  zl::Handler plain;
  Proxy proxy(plain);
  proxy.proxyId = uint32_t(rand());
  proxy.now = time(nullptr);
  ProxyHolder holder(proxy);
  holder.maxConnections = ProxyHolder::maxConnectionsFor(zl::getTotalMemory());
  holder.startTime = zl::getUptime();
  AclHandler walledGarden("/zelu/store/hotspot/walled-garden", "hotspot walled-garden", 1);
  AclHandler access("/zelu/store/velcache/access", "the proxy access", 0);
  AclHandler direct("/zelu/store/velcache/direct", "the proxy direct", 1);
  Cache cacheRules;
  auto ports = [&proxy] {
    vector<uint32_t> p = proxy.cfg.ports;
    if (p.empty()) p.push_back(8080);
    return p;
  };
  for (AclHandler* t : {&walledGarden, &access, &direct, static_cast<AclHandler*>(&cacheRules)}) t->setPortsCheck(ports);
  proxy.access = &access;
  proxy.direct = &direct;
  proxy.walledGarden = &walledGarden;
  HotspotHandler hotspot(proxy);
  proxy.cache = &cacheRules;
  removeTree(zl::rootPath("/var/cache"));

  // Access log lines are written once per loop pass, not one by one.
  zl::batchStdout(looper.runner());
  looper.setupLeave(1000);
  looper.addHandler(1, &holder);
  looper.addHandler(2, &hotspot);
  looper.addHandler(3, &access);
  looper.addHandler(6, &direct);
  looper.addHandler(4, &walledGarden);
  looper.addHandler(5, &cacheRules);
  looper.addHandler(8, &plain);
  looper.ensure(20);
  access.init();
  direct.init();
  walledGarden.init();
  cacheRules.init();
  // The older settings are taken only by a system without settings of its
  // own: once taken, they are its own.
  bool ownSettings = zl::Store("/zelu/store/velcache/config").has(0);
  // The holder announces what the cache reports (a record exists only
  // once the holder has loaded one).
  cacheRules.statusChanged = [&holder](bool store) {
    if (holder.object()) holder.changed(store);
  };
  holder.init();
  hotspot.askForSettings();

  // Rules of the older stores, once: a system with rules of its own, or
  // without older ones, keeps what it has.
  if (access.hasCustomConfig() || direct.hasCustomConfig()) {
    cout << "hasCustomConfig" << endl;
  } else {
    access.importAcl("/zelu/store/velcachold/access");
    direct.importAcl("/zelu/store/velcachold/direct");
    if (!ownSettings) holder.importMain("/zelu/store/velcachold/config");
  }

  // The coarse clock that dates, pages and time-outs read.
  zl::ThinRunner& runner = looper.runner();
  function<void()> tick;
  tick = [&] {
    proxy.now = time(nullptr);
    runner.addTimer(100, tick);
  };
  runner.addTimer(100, tick);
  // Settings without a cache directory by the first tick: the default one,
  // once (not looked at again on every tick).
  runner.addTimer(100, [&cacheRules] {
    if (!cacheRules.hasPath()) cacheRules.delayedInit();
  });

  cout << "run" << endl;
  looper.run();
  proxy.cache = nullptr;
  cout << "exit" << endl;
  return 0;
}
