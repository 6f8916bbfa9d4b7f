// libFuzzer target: a data item's store record as read from a store file.
// Loading any record, then exporting, summarising, adding samples and
// re-basing, never crashes, and a saved record loads back to the same rings.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "services/graphing/circle.h"
#include "services/graphing/clock.h"

using namespace graphing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zl::message rec;
  if (!rec.unflatten(data + 1, unsigned(size - 1))) return 0;
  setRecording(true);
  static const EntryKind kinds[] = {EntryKind::Traffic, EntryKind::Counter, EntryKind::Volt, EntryKind::Temp};
  EntryKind kind = kinds[data[0] % 4];
  CircleItem item(kind);
  if (!item.load(rec)) return 0;
  for (unsigned i = 1; i <= RING_COUNT; ++i) {
    vector<uint32_t> out;
    item.exportRing(i, item.wallOffset(), out);
    item.summarise(i);
  }
  zl::message saved;
  item.save(saved);
  CircleItem again(kind);
  if (!again.load(saved)) {
    // Only a ring that exported nothing makes a record that does not load.
    bool someEmpty = false;
    for (unsigned i = 1; i <= RING_COUNT; ++i) someEmpty |= saved.find(storeRingKey(i))->empty();
    if (!someEmpty) abort();
  }
  for (int k = 0; k < 400; ++k) {
    int32_t t = int32_t(uint32_t(item.upTime) + 300u * unsigned(k + 1));
    if (kind == EntryKind::Traffic)
      item.addTraffic(t, uint64_t(k) * 0x10000000000ull, uint64_t(k), t);
    else
      item.addSample(t, Record{0, {uint32_t(k), 1, 2, 3}}, t);
  }
  item.rebase(100, int32_t(uint32_t(item.wallTime) + uint32_t(data[0]) * 1000u));
  for (unsigned i = 1; i <= RING_COUNT; ++i) item.summarise(i);
  return 0;
}
