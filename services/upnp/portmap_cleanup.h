// Rules whose removal the firewall did not confirm when a gateway's WAN side
// stopped. Their mappings are gone with the service, so the rule ids are kept
// here, process-wide, and removed again every RETRY_TICKS until [20, 5]
// confirms each one: no destination-NAT rule of ours is left without a record.
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "services/upnp/portmap.h"

namespace zl {
class ThinRunner;
}

namespace upnp {

class NatCleanup {
 public:
  static constexpr unsigned RETRY_TICKS = 6000;  // 60 s

  NatCleanup(NatRules& rules, zl::ThinRunner& runner);
  ~NatCleanup();
  NatCleanup(const NatCleanup&) = delete;
  NatCleanup& operator=(const NatCleanup&) = delete;

  // Keeps the ids and arms the retry timer when it is not armed yet.
  void add(const vector<uint32_t>& ruleIds);
  const vector<uint32_t>& pending() const { return pending_; }
  // One retry pass now (the timer runs it); re-arms while ids remain.
  void retry();

 private:
  NatRules& rules_;
  zl::ThinRunner& runner_;
  vector<uint32_t> pending_;
  unsigned timer_ = 0;
};

}  // namespace upnp
