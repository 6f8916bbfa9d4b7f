// libFuzzer: the walk over an rtnetlink reply buffer, and the samples of
// the counters it finds.
#include <stddef.h>
#include <stdint.h>

#include "services/lcd/link_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lcd::LastCounters last;
  bool enobufs = false;
  lcd::walkLinkReplies(data, size,
                       [&](int, const lcd::LinkCounters& c) {
                         zl::message s;
                         lcd::computeSample(last, c, s);
                       },
                       &enobufs);
  return 0;
}
