/*
 * Builds reply messages from a CircleItem: either one ring's records or the statistics of all four
 * rings with their labels. Ring times become wall-clock times on export, while the rings
 * themselves stay in uptime. codeReply makes replies that carry a single code, and ringReply uses
 * it for a bad index.
 */
#include "services/graphing/data_reply.h"

#include "services/graphing/keys.h"
#include "services/graphing/process.h"

namespace graphing {

zl::message ringReply(const CircleItem& item, unsigned index, uint32_t type) {
  if (index < 1 || index > RING_COUNT) return codeReply(K_RING_COUNT, R_BAD_RING);
  zl::message m;
  vector<uint32_t>& data = m.ref(K_RING_DATA);
  // A traffic pair counts once in n, so data can hold more records than n. An item without rings
  // gives 0 and an empty array.
  unsigned n = item.exportRing(index, item.wallOffset(), data);
  m.set(K_RING_COUNT, n);
  m.set(K_RING_SERIES, entryWords(item.kind()));
  m.set(K_RING_WALL, uint32_t(item.wallTime));
  m.set(K_RING_TYPE, type);
  const SampleRing* r = item.ring(index);
  if (r && r->extensions()) m.set(K_RING_EXT, r->extensions());
  return m;
}

zl::message statsReply(const CircleItem& item, uint32_t unit, const vector<string>& shortNames,
                       const vector<string>& legends) {
  zl::message m;
  m.set(K_PAGE_REFRESH, process().pageRefresh());
  m.set(K_STAT_STATUS, R_FOUND);
  m.set(K_STAT_WALL, uint32_t(item.wallTime));
  m.set(K_STAT_SERIES, entryWords(item.kind()));
  m.set(K_STAT_UNIT, unit);
  m.set(K_STAT_SHORT, shortNames);
  m.set(K_STAT_LEGEND, legends);
  for (unsigned r = 1; r <= RING_COUNT; ++r) {
    // Without rings this still returns one zero entry per series, so the arrays keep the length
    // sent as K_STAT_SERIES.
    vector<SeriesStat> st = item.summarise(r);
    vector<uint64_t> mx, av, cu;
    for (const SeriesStat& s : st) {
      mx.push_back(s.max);
      av.push_back(s.avg);
      cu.push_back(s.cur);
    }
    m.set(statKey(r, 1), mx);
    m.set(statKey(r, 2), av);
    m.set(statKey(r, 3), cu);
  }
  return m;
}

zl::message codeReply(zl::u32_id key, uint32_t code) {
  zl::message m;
  m.set(key, code);
  return m;
}

IPAddr6 clientOf(const zl::message& req) { return req.get(K_CLIENT, IPAddr6{}); }

}  // namespace graphing
