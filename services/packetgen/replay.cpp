#include "services/packetgen/replay.h"

#include <string.h>

#include "platform/qmsg/util.h"
#include "services/packetgen/service.h"

namespace pgen {

namespace {
// Frames sent in one turn of the event loop when they are due.
const unsigned BATCH = 256;
}  // namespace

PcapReplay::PcapReplay() {
  memset(&frame_, 0, sizeof frame_);
  timer_.setCallback([this] { step(); });
}

void PcapReplay::begin(const string& file, uint32_t ifindex, uint32_t speed, bool loop) {
  file_ = file;
  if (file.empty()) {
    finished = true;
    return;
  }
  frame_.ifindex = ifindex;
  speed_ = speed;
  loop_ = loop;
  openPass();
}

void PcapReplay::stop() {
  reader_.close();
  timer_.stop();
}

int64_t PcapReplay::dueTicks(const PcapRecordHeader& first, const PcapRecordHeader& rec, uint32_t speed) {
  if (speed == 0xffffffffu || speed == 0) return 0;
  int64_t us = (int64_t(rec.sec) - int64_t(first.sec)) * 1000000 + (int64_t(rec.usec) - int64_t(first.usec));
  int64_t scaled = us * 1000 / int64_t(speed);
  return scaled / 10000;
}

void PcapReplay::openPass() {
  if (!reader_.open(file_)) {
    finished = true;
    return;
  }
  ++passes;
  passStart_ = zl::getJiffies();
  if (!reader_.next(cur_, frame_.frame, frame_.len)) {
    finished = true;
    return;
  }
  first_ = cur_;
  timer_.start(0);
}

void PcapReplay::step() {
  uint32_t now = zl::getJiffies();
  EngineDevice& engine = service().engine();
  // One use of the engine for the frames of this turn; the bus is served
  // again after at most BATCH frames.
  EngineUse use(engine);
  for (unsigned i = 0; i < BATCH; ++i) {
    if (!use.error()) engine.inject(frame_);
    bytesSent += frame_.len;
    ++framesSent;
    if (!reader_.next(cur_, frame_.frame, frame_.len)) {
      reader_.close();
      timer_.stop();
      if (loop_) {
        openPass();
        return;
      }
      finished = true;
      return;
    }
    int64_t elapsed = int32_t(now - passStart_);
    int64_t wait = dueTicks(first_, cur_, speed_) - elapsed;
    if (wait > 0) {
      timer_.start(wait > 0x7fffffff ? 0x7fffffffu : unsigned(wait));
      return;
    }
  }
  timer_.start(0);
}

}  // namespace pgen
