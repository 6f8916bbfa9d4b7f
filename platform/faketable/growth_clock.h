// The clock the growing counters of faketable's objects follow.
//
// Time is the monotonic clock plus the test clock's offset (ZL_TEST_CLOCK),
// the clock every program of a test reads, so counters grow by the seconds
// a test moves its clock as well as by the real ones. A table with a read
// time field (fixture member "grow_at") answers a request that carries it
// (u32, seconds of that clock: the moment the requester stamps its sample
// with) with the counters of that whole second, so the time the request
// spent on the way does not show up in the rate the requester computes.
#pragma once

#include <stdint.h>

#include "platform/qmsg/message.h"

namespace faketable {

// Milliseconds of the monotonic clock with the test clock's offset.
uint64_t clockMs();

// The second of the request being handled (see ReadAt), or -1: read now.
int64_t readAtSecond();

// Sets the read second for the lifetime of the object when `tagged` (a u32
// field, 0 for none) is in `req`; nests.
class ReadAt {
 public:
  ReadAt(uint32_t tagged, const zl::message& req);
  ~ReadAt();
  ReadAt(const ReadAt&) = delete;
  ReadAt& operator=(const ReadAt&) = delete;

 private:
  int64_t saved_;
};

// What a counter growing by perSecond from startMs on has gained by now (or
// by the read second).
uint64_t grownSince(uint64_t startMs, uint64_t perSecond);

}  // namespace faketable
