/*
 * Keeps the generator's settings as one record and derives the latency histogram from them. The
 * check step recomputes the bucket shift, passes it to the service and, when there was an earlier
 * record, clears the statistics. Commands go to the service first, and those it does not know fall
 * back to the base holder.
 */
#include "services/packetgen/config.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/packetgen/keys.h"
#include "services/packetgen/service.h"
#include "services/packetgen/stats.h"
#include "services/packetgen/time_text.h"

namespace pgen {

namespace {
const zl::bool_id kRunning(1);
const zl::u32_id kBuckets(3);
const zl::string_id kRangeText(4);
const zl::u32_id kRunId(5);
const zl::u32_id kHistory(7);
const zl::u32_id kLatency(8);
const zl::bool_id kSeqCheck(9);
}  // namespace

void GeneratorConfig::save(zl::message& msg, unsigned flags) const {
  msg.set(kLatency, latencyRange);
  msg.set(kRunId, runId);
  msg.set(kSeqCheck, seqCheck);
  msg.set(kHistory, history);
  // The rest is reply data that load does not read back, so the store gets just the four settings
  // above.
  if (flags & SAVE_STORE) return;
  msg.set(kRunning, running);
  msg.set(kBuckets, uint32_t(BUCKETS));
  if (!rangeText.empty()) msg.set(kRangeText, rangeText);
}

void GeneratorConfig::load(const zl::message& msg, unsigned) {
  runId = msg.get(kRunId, runId);
  history = msg.get(kHistory, history);
  latencyRange = msg.get(kLatency, latencyRange);
  seqCheck = msg.get(kSeqCheck, seqCheck);
}

ConfigHolder::ConfigHolder() : AHolder("/zelu/store/traffic-generator-config") {}

void ConfigHolder::copyObject(Object* dst, const Object* src) {
  *static_cast<GeneratorConfig*>(dst) = *static_cast<const GeneratorConfig*>(src);
}

zl::message ConfigHolder::getDefaultCfg() {
  zl::message m;
  m.set(kSeqCheck, zl::getCpuCount() == 1);
  return m;
}

void ConfigHolder::computeShift() {
  GeneratorConfig& c = config();
  uint64_t rate = service().timestampRate();
  // Nanoseconds per bucket: the default range of 100 gives 100 * 1000 / 64 = 1562. At a rate of
  // 1000000000 that is 1562 ticks, and the loop ends at shift 11, as 2048 is the first power of
  // two above it. A rate of 0 gives shift 0 and an empty range text.
  uint64_t width = uint64_t(c.latencyRange) * 1000 / BUCKETS;
  uint64_t quotient = rate * width / 1000000000ull;
  uint32_t low = uint32_t(quotient);
  unsigned shift = 0;
  while (shift < 32 && (low >> shift)) ++shift;
  c.histShift = shift;
  service().setHistShift(shift);
  c.rangeText = rate ? "0-" + timeText(bucketsNs(BUCKETS, shift, rate)) : string();
}

zl::message ConfigHolder::check(Object* before, Object*) {
  computeShift();
  if (before) service().stats().reset();
  return zl::message();
}

zl::message ConfigHolder::cmdUnknown(const zl::message& req, unsigned cmd) {
  bool known = false;
  zl::message r = service().command(req, cmd, &known);
  return known ? r : AHolder::cmdUnknown(req, cmd);
}

zl::message ConfigHolder::cmdGetAll(const zl::message& req) {
  // A request without an id reads as 0 and is refused too.
  if (req.get(STD_ID, 0u) != 1) return zl::errorMsg(ERR_FAILED, "unknown id");
  return service().stats().streamStatsPage(req);
}

}  // namespace pgen
