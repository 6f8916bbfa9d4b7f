#include "services/vrrp/ah_replay.h"

namespace vrrp {

bool AhReplay::check(unsigned sender, uint32_t seq, uint32_t now, uint32_t* last) const {
  *last = 0;
  for (const Peer& p : mPeers) {
    if (p.addr != sender) continue;
    if (uint32_t(now - p.seen) > mSilence) return true;
    *last = p.seq;
    return seq > p.seq;
  }
  return true;
}

void AhReplay::accept(unsigned sender, uint32_t seq, uint32_t now) {
  for (Peer& p : mPeers) {
    if (p.addr == sender) {
      p.seq = seq;
      p.seen = now;
      return;
    }
  }
  if (mPeers.size() >= kMaxPeers) {
    // Only senders that knew the key get here; the one heard from longest
    // ago gives up its place.
    size_t oldest = 0;
    for (size_t i = 1; i < mPeers.size(); ++i)
      if (uint32_t(now - mPeers[i].seen) > uint32_t(now - mPeers[oldest].seen)) oldest = i;
    mPeers[oldest] = Peer{sender, seq, now};
    return;
  }
  mPeers.push_back(Peer{sender, seq, now});
}

}  // namespace vrrp
