// Retries of rule removals that failed when a WAN side stopped.
#include "services/upnp/portmap_cleanup.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"

namespace upnp {

NatCleanup::NatCleanup(NatRules& rules, zl::ThinRunner& runner) : rules_(rules), runner_(runner) {}

// The timer callback captures this, so it must not outlive the object.
NatCleanup::~NatCleanup() { runner_.removeTimer(timer_); }

// Ids already pending are skipped, so one rule is not removed twice per pass. A running timer
// keeps its schedule.
void NatCleanup::add(const vector<uint32_t>& ruleIds) {
  for (uint32_t id : ruleIds) {
    bool known = false;
    for (uint32_t p : pending_) known = known || p == id;
    if (!known) pending_.push_back(id);
  }
  if (!pending_.empty() && !runner_.hasTimer(timer_)) timer_ = runner_.addTimer(RETRY_TICKS, [this] { retry(); });
}

void NatCleanup::retry() {
  // A direct call may find the timer still armed; dropping it first keeps a single timer.
  runner_.removeTimer(timer_);
  timer_ = 0;
  vector<uint32_t> left;
  for (uint32_t id : pending_) {
    zl::message reply = rules_.exchange(dnatRemoveMessage(id), CMD_REMOVEOBJ);
    if (removalConfirmed(reply)) {
      cout << "nat cleanup: removed rule " << id << endl;
    } else {
      cout << "nat cleanup: remove nat failed again: " << zl::getError(reply) << endl;
      left.push_back(id);
    }
  }
  // Only the refused ids remain, and an empty list leaves the timer off.
  pending_ = static_cast<vector<uint32_t>&&>(left);
  if (!pending_.empty()) timer_ = runner_.addTimer(RETRY_TICKS, [this] { retry(); });
}

}  // namespace upnp
