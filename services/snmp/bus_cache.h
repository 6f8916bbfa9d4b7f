// BusCache: the MIB objects' bus requests to other services. An identical
// request (system keys aside) within 10 ticks (100 ms) is answered from the
// cache; at most 20 replies are kept. A service that did not answer in time
// is blacklisted: requests to it fail at once (an empty failure text) until
// the blacklist tick drops it, 600 s after it was entered (or at the next
// tick in the first 600 s after system start). A change the agent sends to
// a service drops that service's kept replies.
#pragma once

#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

class BusCache {
 public:
  static const unsigned kMaxAgeTicks = 10;
  static const unsigned kMaxEntries = 20;

  // Requests go out through `via` (its exchangeMessage).
  explicit BusCache(zl::Handler* via) : via_(via) {}

  zl::message exchange(const zl::message& req);
  // Drops the kept replies of `service`: after the agent changed something
  // there, the next read asks again.
  void forget(unsigned service);
  // The blacklist's guard: sends requests not to blacklisted services and
  // blacklists the ones that time out. Milliseconds: 6000 for service 44,
  // 3000 for every other.
  zl::message guardedExchange(zl::message msg);
  // Drops old blacklist entries; `uptime` in seconds.
  void tick(uint32_t uptime);
  bool blacklisted(unsigned service) const;

 private:
  struct Entry {
    uint32_t at;  // jiffies
    unsigned service;
    zl::message reply;
  };
  struct Black {
    unsigned service;
    uint32_t since;  // uptime, seconds
  };
  zl::Handler* via_;
  map<string, Entry> cache_;
  vector<string> ages_;  // keys, oldest first
  vector<Black> black_;
};
