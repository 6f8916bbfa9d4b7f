/*
 * Computes a router's timers and settles elections from the arguments alone, keeping no state. The
 * master-down time builds on the other two timers, so rounding and capping of the interval carry
 * through to it. The election predicates only answer yes or no; acting on the answer is left to
 * the caller.
 */
#include "services/vrrp/timing.h"

#include <string.h>

#include "services/vrrp/advert.h"

namespace vrrp {

unsigned advertisementInterval(unsigned version, unsigned interval) {
  if (version == 2) return interval < 100 ? 100 : 100 * (interval / 100);
  return v3IntervalField(interval);
}

unsigned skewTime(unsigned version, unsigned priority, unsigned interval) {
  // From 257 up, the unsigned subtractions below would wrap around to a huge skew.
  if (priority > 255) priority = 255;
  if (version == 2) return (25600 - 100 * priority) / 256;
  return (256 - priority) * v3IntervalField(interval) / 256;
}

unsigned masterDownInterval(unsigned version, unsigned priority, unsigned interval) {
  return 3 * advertisementInterval(version, interval) + skewTime(version, priority, interval);
}

bool masterYields(unsigned own, unsigned p, unsigned ownAddr, unsigned sender) {
  return own < p || (own == p && IPAddr{ownAddr} < IPAddr{sender});
}

bool masterYields6(unsigned own, unsigned p, const IPAddr6& ownAddr, const IPAddr6& sender) {
  return own < p || (own == p && memcmp(ownAddr.b, sender.b, 16) < 0);
}

bool backupRestartsTimer(bool preempt, bool sync, unsigned own, unsigned p) {
  return !(preempt && !sync && own > p);
}

IPAddr6 linkLocalOf(const MacAddr& mac) {
  IPAddr6 a{};
  a.b[0] = 0xfe, a.b[1] = 0x80;
  // Modified EUI-64 inverts the universal/local bit.
  a.b[8] = mac.b[0] ^ 0x02;
  a.b[9] = mac.b[1];
  a.b[10] = mac.b[2];
  a.b[11] = 0xff, a.b[12] = 0xfe;
  a.b[13] = mac.b[3];
  a.b[14] = mac.b[4];
  a.b[15] = mac.b[5];
  return a;
}

}  // namespace vrrp
