/*
 * Decides whether a search sender gets an answer, by two independent tests: a token bucket per
 * address and membership in the receiving interface's networks. Both keep state between calls and
 * take the time as a parameter, which must come from one monotonic clock such as monotonicMs.
 */
#include "services/upnp/ssdp_filter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace upnp {

void SearchLimiter::refill(Bucket& b, uint64_t nowMs) const {
  if (nowMs <= b.lastMs) return;  // the clock never runs back; equal: nothing to add
  uint64_t full = uint64_t(burst_) * 1000;
  uint64_t elapsed = nowMs - b.lastMs;
  // elapsed ms * rate/s = tokens * 1000; capped before it can overflow.
  uint64_t add = elapsed >= full ? full : elapsed * rate_;
  b.tokensMilli = b.tokensMilli + add >= full ? full : b.tokensMilli + add;
  b.lastMs = nowMs;
}

void SearchLimiter::forgetIdle(uint64_t nowMs) {
  // Keys are gathered first and erased afterwards, so the walk does not erase the entry its
  // iterator stands on. A full bucket equals a new one, so forgetting it changes nothing for that
  // sender.
  vector<uint32_t> idle;
  uint64_t full = uint64_t(burst_) * 1000;
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
    refill(it->second, nowMs);
    if (it->second.tokensMilli >= full) idle.push_back(it->first);
  }
  for (uint32_t s : idle) buckets_.erase(s);
}

bool SearchLimiter::allow(uint32_t sender, uint64_t nowMs) {
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= MAX_SENDERS) {
      forgetIdle(nowMs);
      // Only unknown senders are turned away; those with a bucket keep their allowance.
      if (buckets_.size() >= MAX_SENDERS) return false;
    }
    Bucket b;
    b.tokensMilli = uint64_t(burst_) * 1000;
    b.lastMs = nowMs;
    it = buckets_.insert(make_pair(sender, b)).first;
  }
  Bucket& b = it->second;
  refill(b, nowMs);
  // One search costs 1000. A refused one takes nothing, so waiting senders keep the fraction they
  // have gained.
  if (b.tokensMilli < 1000) return false;
  b.tokensMilli -= 1000;
  return true;
}

vector<Ipv4Net> interfaceNetworks(unsigned ifindex) {
  vector<Ipv4Net> nets;
  char name[IF_NAMESIZE + 1] = {0};
  // Every failure gives an empty list, which insideNetworks treats as no match, so nobody is
  // answered.
  if (if_indextoname(ifindex, name) == nullptr) return nets;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nets;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    if (strcmp(a->ifa_name, name) != 0) continue;
    Ipv4Net n;
    n.address = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    n.mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    nets.push_back(n);
  }
  freeifaddrs(list);
  return nets;
}

bool insideNetworks(const vector<Ipv4Net>& nets, uint32_t sender) {
  // Both sides are masked because the entry holds the interface's own address, not the network's
  // base address.
  for (const Ipv4Net& n : nets)
    if ((sender & n.mask) == (n.address & n.mask)) return true;
  return false;
}

bool NetworkCache::inside(unsigned ifindex, uint32_t sender, uint64_t nowMs) {
  auto it = entries_.find(ifindex);
  if (it == entries_.end()) {
    it = entries_.insert(make_pair(ifindex, Entry())).first;
    it->second.nets = interfaceNetworks(ifindex);
    // An empty result is cached as well. A list read at 5000 ms serves until 5999 and is read
    // again at 6000.
    it->second.readMs = nowMs;
  } else if (nowMs - it->second.readMs >= 1000) {
    it->second.nets = interfaceNetworks(ifindex);
    it->second.readMs = nowMs;
  }
  return insideNetworks(it->second.nets, sender);
}

bool searchLimitLifted() {
  const char* v = getenv("UPNP_BENCH_NO_SEARCH_LIMIT");
  return v && strcmp(v, "1") == 0;
}

uint64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace upnp
