// Clocks and system figures.
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/testclock.h"
#include "platform/qmsg/util.h"

namespace zl {

// Ticks of 10 ms: 2 s and 345 ms give 2345 ms, so 234. The sum is 64-bit and cut to 32 bits only
// after the division, so the count wraps after 2^32 ticks, about 497 days.
uint32_t getJiffies() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000 + uint64_t(testClockMonoMs());
  return uint32_t(ms / 10);
}

uint32_t getUptime() {
  timespec ts;
  // CLOCK_BOOTTIME also counts time spent suspended, which the fallback leaves out. The test
  // offset is not added here.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(ts.tv_sec);
}

uint32_t getFreeMemory() {
  // Tests fix the figure (KiB) to see how a service behaves short of memory.
  if (const char* fixed = getenv("ZL_FREE_MEMORY_KIB")) return uint32_t(strtoul(fixed, nullptr, 10));
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  // Widened before multiplying so that large memories do not overflow; a unit of 0 counts as one
  // byte.
  uint64_t kib = uint64_t(si.freeram) * (si.mem_unit ? si.mem_unit : 1) / 1024;
  return kib > 0xffffffffu ? 0xffffffffu : uint32_t(kib);
}

uint64_t getTotalMemory() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return uint64_t(si.totalram) * (si.mem_unit ? si.mem_unit : 1) / 1024;
}

unsigned getCpuCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? unsigned(n) : 1;
}

}  // namespace zl
