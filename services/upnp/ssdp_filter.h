// Who gets SSDP search answers: only senders inside one of the receiving
// interface's IPv4 networks, and each sender only at a bounded rate, so the
// answers (one datagram per entry, sent at once) cannot be turned on a
// spoofed victim or flood the LAN.
#pragma once

#include <stdint.h>

#include "core/tree.h"
#include "core/vector.h"

namespace upnp {

// A token bucket per sender address: `burst` searches at once, then `rate`
// per second.
class SearchLimiter {
 public:
  static constexpr unsigned RATE = 10;
  static constexpr unsigned BURST = 20;
  // Senders tracked at once; a full table first forgets senders whose
  // bucket has refilled, then refuses new ones until some have.
  static constexpr unsigned MAX_SENDERS = 1024;

  explicit SearchLimiter(unsigned rate = RATE, unsigned burst = BURST) : rate_(rate), burst_(burst) {}

  // True when `sender` (host order) may be answered at `nowMs` (a monotonic
  // clock in milliseconds); takes one token.
  bool allow(uint32_t sender, uint64_t nowMs);
  unsigned senders() const { return unsigned(buckets_.size()); }

 private:
  struct Bucket {
    uint64_t tokensMilli = 0;  // tokens * 1000
    uint64_t lastMs = 0;
  };
  void refill(Bucket& b, uint64_t nowMs) const;
  void forgetIdle(uint64_t nowMs);

  unsigned rate_, burst_;
  map<uint32_t, Bucket> buckets_;
};

// The IPv4 networks (address, mask; host order) of a kernel interface.
struct Ipv4Net {
  uint32_t address = 0, mask = 0;
};
vector<Ipv4Net> interfaceNetworks(unsigned ifindex);
bool insideNetworks(const vector<Ipv4Net>& nets, uint32_t sender);

// interfaceNetworks with a short-lived cache per interface, read again at
// most once a second (a search burst costs one kernel dump, not one each).
class NetworkCache {
 public:
  bool inside(unsigned ifindex, uint32_t sender, uint64_t nowMs);

 private:
  struct Entry {
    uint64_t readMs = 0;
    vector<Ipv4Net> nets;
  };
  map<unsigned, Entry> entries_;
};

// True when the benchmark-only environment setting UPNP_BENCH_NO_SEARCH_LIMIT
// is "1": the per-sender rate limit is off (the network check stays).
bool searchLimitLifted();

uint64_t monotonicMs();

}  // namespace upnp
