// Receive side of AH sequence numbers: the last number accepted from each
// sender. A number not above it is a replay, unless the sender was silent
// for longer than the re-base time (a restarted router starts low again).
#pragma once

#include <stdint.h>

#include "core/vector.h"

namespace vrrp {

class AhReplay {
 public:
  // silence: jiffies after which a sender's stored number no longer binds.
  void setSilence(uint32_t jiffies) { mSilence = jiffies; }
  // True when seq from sender is acceptable at time now. last is set to the
  // stored number (0 when none binds).
  bool check(unsigned sender, uint32_t seq, uint32_t now, uint32_t* last) const;
  // Records an accepted number (after the ICV checked out).
  void accept(unsigned sender, uint32_t seq, uint32_t now);
  void clear() { mPeers.clear(); }
  size_t size() const { return mPeers.size(); }

  static constexpr size_t kMaxPeers = 32;

 private:
  struct Peer {
    unsigned addr;
    uint32_t seq;
    uint32_t seen;
  };
  uint32_t mSilence = 0;
  vector<Peer> mPeers;
};

}  // namespace vrrp
