#include "services/packetgen/replay.h"

#include <stddef.h>
#include <string.h>

#include "platform/qmsg/util.h"
#include "services/packetgen/service.h"

namespace pgen {

namespace {
// Frames sent in one turn of the event loop when they are due.
const unsigned BATCH = 256;
}  // namespace

PcapReplay::PcapReplay() { timer_.setCallback([this] { step(); }); }

void PcapReplay::begin(const string& file, uint32_t ifindex, uint32_t speed, bool loop) {
  file_ = file;
  if (file.empty()) {
    finished = true;
    return;
  }
  ifindex_ = ifindex;
  if (slots_.size() < BATCH + 1) {
    slots_.resize(BATCH + 1);
    memset(slots_.data(), 0, slots_.size() * sizeof(morvane_inject));
  }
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
  if (!reader_.next(cur_, slots_[0].frame, slots_[0].len)) {
    finished = true;
    return;
  }
  slots_[0].ifindex = ifindex_;
  first_ = cur_;
  timer_.start(0);
}

void PcapReplay::step() {
  uint32_t now = zl::getJiffies();
  // The frames due in this turn, at most BATCH, go to the engine in one
  // call; the bus is served again after them.
  unsigned n = 0;
  bool end = false;
  int64_t wait = 0;
  for (;;) {
    // slots_[n] holds a frame that is due.
    bytesSent += slots_[n].len;
    ++framesSent;
    ++n;
    morvane_inject& next = slots_[n];
    if (!reader_.next(cur_, next.frame, next.len)) {
      end = true;
      break;
    }
    next.ifindex = ifindex_;
    int64_t elapsed = int32_t(now - passStart_);
    wait = dueTicks(first_, cur_, speed_) - elapsed;
    if (wait > 0 || n == BATCH) break;
  }
  {
    EngineDevice& engine = service().engine();
    EngineUse use(engine);
    if (!use.error()) engine.injectMany(slots_.data(), n);
  }
  if (end) {
    reader_.close();
    timer_.stop();
    if (loop_) {
      openPass();
      return;
    }
    finished = true;
    return;
  }
  // The frame read ahead starts the next turn.
  morvane_inject& next = slots_[n];
  memcpy(&slots_[0], &next, offsetof(morvane_inject, frame) + (next.len < MORVANE_INJECT_MAX ? next.len : MORVANE_INJECT_MAX));
  timer_.start(wait > 0 ? (wait > 0x7fffffff ? 0x7fffffffu : unsigned(wait)) : 0);
}

}  // namespace pgen
