#include "platform/faketable/growth_clock.h"

#include <time.h>

#include "platform/qmsg/testclock.h"

namespace faketable {

namespace {
int64_t gReadAt = -1;
}

uint64_t clockMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + zl::testClockMonoMs();
  return ms > 0 ? uint64_t(ms) : 0;
}

int64_t readAtSecond() { return gReadAt; }

ReadAt::ReadAt(uint32_t tagged, const zl::message& req) : saved_(gReadAt) {
  if (tagged && zl::typeOfTag(tagged) == zl::TYPE_U32) {
    zl::u32_id key(zl::numberOfTag(tagged));
    if (req.has(key)) gReadAt = int64_t(req.get(key, 0u));
  }
}

ReadAt::~ReadAt() { gReadAt = saved_; }

uint64_t grownSince(uint64_t startMs, uint64_t perSecond) {
  if (gReadAt >= 0) {
    // Whole seconds: two readings a whole number of seconds apart differ
    // by exactly that many times the rate.
    uint64_t start = startMs / 1000;
    return uint64_t(gReadAt) > start ? perSecond * (uint64_t(gReadAt) - start) : 0;
  }
  uint64_t now = clockMs();
  uint64_t elapsed = now > startMs ? now - startMs : 0;
  // perSecond * elapsed / 1000 without overflow for any rate a test uses.
  return perSecond / 1000 * elapsed + perSecond % 1000 * elapsed / 1000;
}

}  // namespace faketable
