#include "services/graphing/clock.h"

#include <time.h>

#include "platform/qmsg/testclock.h"
#include "platform/qmsg/util.h"

namespace graphing {

namespace {

bool recording = false;

// Local wall-clock seconds of the UTC time `utc`.
int64_t localSeconds(int64_t utc) {
  time_t t = time_t(utc);
  struct tm lt;
  if (!localtime_r(&t, &lt)) return utc;
  return utc + lt.tm_gmtoff;
}

}  // namespace

int32_t uptimeNow() {
  // Each reading below the previous one means the 32-bit jiffies wrapped.
  static uint64_t wraps = 0;
  static uint32_t last = 0;
  uint32_t j = zl::getJiffies();
  if (j < last) wraps += uint64_t(1) << 32;
  last = j;
  return int32_t(uint32_t((wraps + j) / 100));
}

int32_t wallNow() {
  // Asked once per sample of every object: the zone is looked up once a
  // second.
  static int64_t lastUtc = -1, lastLocal = 0;
  int64_t utc = int64_t(zl::wallTime());
  if (utc != lastUtc) {
    lastLocal = localSeconds(utc);
    lastUtc = utc;
  }
  return int32_t(lastLocal);
}

bool recordingEnabled() { return recording; }
void setRecording(bool on) { recording = on; }

}  // namespace graphing
