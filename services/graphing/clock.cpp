#include "services/graphing/clock.h"

#include "platform/qmsg/testclock.h"
#include "platform/qmsg/util.h"

namespace graphing {

namespace {

bool recording = false;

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

int32_t wallNow() { return int32_t(zl::wallTime()); }

bool recordingEnabled() { return recording; }
void setRecording(bool on) { recording = on; }

}  // namespace graphing
