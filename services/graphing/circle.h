// The data circle: every graphed thing owns one CircleItem, four rings of
// samples at four resolutions (day, week, month, year). The day ring takes
// every sample, each slower ring one sample per interval of its own.
//
// Ring times are uptime seconds (clock.h); each item also keeps the wall
// time of its last update so ring times can be shown as wall-clock times
// (offset wallTime - upTime) and moved after a restart (rebase).
//
// Traffic rings hold rates in bits per second. A rate that does not fit in
// 31 bits takes two records with the same time: the first holds bit 31 and
// the rate's upper bits (rate >> 31) in the large field and the other field
// plainly, the second (the extension record) the large field's low 31 bits
// and 0. A rate beyond the pair's 62 bits saturates at 2^62 - 1. A record is
// the first of a pair exactly when one of its words has bit 31 set.
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace graphing {

enum class EntryKind : uint8_t {
  Traffic,  // 2 values: In, Out (bits per second)
  Counter,  // 1 value (CPU load, used memory, used disk)
  Volt,     // 4 values: core, 3.3 V, 5 V, 12 V (thousandths)
  Temp,     // 3 values: lm87, CPU, board (thousandths)
};
// Values per record of the kind.
unsigned entryWords(EntryKind k);

const unsigned RING_DAY = 1, RING_WEEK = 2, RING_MONTH = 3, RING_YEAR = 4;
const unsigned RING_COUNT = 4;
const int32_t RING_CAPACITY = 385;
// Span of ring 1..4 in seconds (384 nominal intervals); 0 outside.
int32_t ringSpan(unsigned index);
// Nominal slot interval of ring 1..4: 300, 1800, 7200, 86400; 0 outside.
int32_t ringInterval(unsigned index);

// Largest rate a two-record pair holds.
const uint64_t TWO_SLOT_MAX = (uint64_t(1) << 62) - 1;
const uint64_t NO_COUNTER = ~uint64_t(0);  // a missing counter value

// One record: a time and up to four values in the kind's order.
struct Record {
  int32_t time;
  uint32_t v[4];
};

// Series statistics of one ring: per series the largest value, the rounded
// average and the current (latest) value.
struct SeriesStat {
  uint64_t max = 0, avg = 0, cur = 0;
};

class SampleRing {
 public:
  SampleRing(EntryKind kind, unsigned index);

  EntryKind kind() const { return kind_; }
  unsigned index() const { return index_; }
  unsigned words() const { return entryWords(kind_); }
  // Records held, extension records included.
  unsigned size() const { return unsigned(slots_.size()); }
  bool empty() const { return slots_.empty(); }
  int32_t lastTime() const { return lastTime_; }
  // Extension records in the ring (traffic rings; 0 for the others).
  unsigned extensions() const { return kind_ == EntryKind::Traffic ? ext_ : 0; }
  void setExtensions(unsigned n) {
    if (kind_ == EntryKind::Traffic) ext_ = n;
  }
  uint64_t lastIn() const { return lastIn_; }
  uint64_t lastOut() const { return lastOut_; }

  // Drops every record; lastTime 0, traffic counters unset.
  void clear();
  // Writes a non-traffic record.
  void put(int32_t t, const Record& values);
  // One traffic sample of byte counters (the first only primes them).
  // A counter that went back is a reset, counted from zero, except a 32-bit
  // one's wrap: both readings within 32 bits and the rate through the wrap
  // within `speed` (bits/s of the interface, 0 unknown: no wrap).
  void putTraffic(int32_t t, uint64_t in, uint64_t out, uint64_t speed = 0);

  // Appends to out (cleared first), from the oldest record once around, the
  // records newer than lastTime - span: time + offset and the values.
  // Returns the number of samples (a pair counts once).
  unsigned exportTo(int32_t offset, vector<uint32_t>& out) const;
  // Replaces the content by the stored records (as exported with offset 0)
  // whose time + offset lies in [from, to]. Pairs of a traffic array are
  // joined whole; a lone first record's large field becomes 0x7fffffff.
  void restore(const vector<uint32_t>& stored, int32_t offset, int32_t from, int32_t to);
  // Statistics per series over the exported records.
  vector<SeriesStat> summarise() const;
  // Moves every time by delta and keeps the records in (nowUp - span, nowUp],
  // sorted by time (a pair stays first, extension); returns lastTime.
  int32_t shift(int32_t delta, int32_t nowUp);

  // Records in ring order from the oldest (tests and the debug print).
  vector<Record> records() const;

 private:
  void append(const Record& r);
  void writeOne(const Record& r);
  void writePair(const Record& first, const Record& second);
  bool isFirst(const Record& r) const;
  size_t nextPos(size_t i) const { return i + 1 < slots_.size() ? i + 1 : 0; }

  EntryKind kind_;
  unsigned index_;
  vector<Record> slots_;
  size_t cursor_ = 0;  // the oldest record once full: where the next write goes
  int32_t lastTime_ = -1;
  uint64_t lastIn_ = NO_COUNTER, lastOut_ = NO_COUNTER;
  unsigned ext_ = 0;
};

// The item: four rings (day, week, month, year) plus the times of the last
// update. Rings can be handed over to another item (parking); an item
// without rings refuses every add.
class CircleItem {
 public:
  explicit CircleItem(EntryKind kind);
  ~CircleItem();
  CircleItem(const CircleItem&) = delete;
  CircleItem& operator=(const CircleItem&) = delete;

  EntryKind kind() const { return kind_; }
  // Ring 1..4; null outside or after a hand-over.
  SampleRing* ring(unsigned index) const;
  bool hasRings() const { return rings_[0] != nullptr; }

  int32_t wallTime = 0;  // local wall-clock seconds of the last update (clock.h)
  int32_t upTime = 0;    // uptime seconds of the last update
  // Wall time minus uptime, wrapping as the 32-bit ring times do: a record
  // read from a damaged store may hold any pair.
  int32_t wallOffset() const { return int32_t(uint32_t(wallTime) - uint32_t(upTime)); }

  // Traffic items: byte counters at uptime t. False (nothing written) while
  // recording is off, when a counter is NO_COUNTER or the item has no rings.
  // `speed` (bits/s, 0 unknown) tells a 32-bit counter's wrap from a reset
  // (SampleRing::putTraffic).
  bool addTraffic(int32_t t, uint64_t in, uint64_t out, int32_t wallNow, uint64_t speed = 0);
  // Other kinds: one sample at uptime t, false as for addTraffic.
  bool addSample(int32_t t, const Record& values, int32_t wallNow);

  // Export of ring 1..4 (0 samples and out empty outside).
  unsigned exportRing(unsigned index, int32_t offset, vector<uint32_t>& out) const;
  vector<SeriesStat> summarise(unsigned index) const;
  // Moves the rings after the clock changed while the service was down.
  void rebase(int32_t nowUp, int32_t nowWall);

  // Store form: u32 arrays 91-94 (rings 1-4 exported with offset 0), u32 101
  // wallTime, u32 102 upTime.
  void save(zl::message& rec) const;
  // Restores from the store form; false (item left empty) unless every ring
  // array is present and non-empty.
  bool load(const zl::message& rec);

  // Gives the rings and times to `to` (which drops its own); this item keeps
  // none afterwards.
  void handOver(CircleItem& to);

 private:
  EntryKind kind_;
  SampleRing* rings_[RING_COUNT];
};

// Store keys of an item's record.
constexpr zl::u32_array_id K_STORE_RING1(91);  // rings 1..4: 91..94
constexpr zl::u32_id K_STORE_WALL(101);
constexpr zl::u32_id K_STORE_UP(102);
inline zl::u32_array_id storeRingKey(unsigned index) { return zl::u32_array_id(90 + index); }

}  // namespace graphing
