/*
 * Collects samples into four rings per item, turns byte counters into rates on the way in, and
 * gives the rings out again as flat word arrays, statistics or store records. An accepted sample
 * goes to the day ring and to those slower rings whose interval has passed. A full ring is
 * overwritten at cursor_, its oldest record, while ext_ counts the second halves of traffic pairs
 * so that a pair takes the room of one sample. Both save and summarise read through exportTo.
 * Loading leaves the byte counters unset, and rebase moves the times onto the present uptime.
 */
#include "services/graphing/circle.h"

#include "core/iostream.h"
#include "services/graphing/clock.h"

namespace graphing {

namespace {

const uint32_t BIT31 = 0x80000000u;
const uint32_t LOW31 = 0x7fffffffu;

const char* const kRingNames[RING_COUNT] = {"day", "week", "month", "year"};

// Bytes per second over dt, in bits per second, saturated to the pair's range.
uint64_t rateOf(uint64_t delta, int64_t dt) {
  uint64_t perSec = delta / uint64_t(dt);
  // Checked before the multiplication, which could otherwise overflow: the largest perSec let
  // through is 2^59 - 1, giving 2^62 - 8.
  if (perSec > TWO_SLOT_MAX / 8) return TWO_SLOT_MAX;
  return perSec * 8;
}

// Bytes counted from `last` to `now` over dt seconds. A counter that went
// back was reset and counts from zero, unless it is a 32-bit counter that
// wrapped: both readings fit in 32 bits and the rate through the wrap is one
// the interface can carry.
uint64_t counterDelta(uint64_t last, uint64_t now, int64_t dt, uint64_t speed) {
  if (now >= last) return now - last;
  const uint64_t kWrap = uint64_t(1) << 32;
  if (speed && last < kWrap) {
    // For last = 4294967000 and now = 704 the way through the wrap is 296 + 704 = 1000 bytes. Over
    // 300 s that is 3 bytes per second, accepted for speed = 1000000 (limit 125000). A rejected
    // wrap counts just the 704 bytes.
    uint64_t wrapped = kWrap - last + now;
    if (wrapped / uint64_t(dt) <= speed / 8) return wrapped;
  }
  return now;
}

}  // namespace

unsigned entryWords(EntryKind k) {
  switch (k) {
    case EntryKind::Traffic: return 2;
    case EntryKind::Counter: return 1;
    case EntryKind::Volt: return 4;
    case EntryKind::Temp: return 3;
  }
  return 1;
}

int32_t ringSpan(unsigned index) {
  static const int32_t spans[RING_COUNT] = {115200, 691200, 2764800, 33177600};
  return index >= 1 && index <= RING_COUNT ? spans[index - 1] : 0;
}

int32_t ringInterval(unsigned index) {
  static const int32_t steps[RING_COUNT] = {300, 1800, 7200, 86400};
  return index >= 1 && index <= RING_COUNT ? steps[index - 1] : 0;
}

// --- SampleRing -----------------------------------------------------------------

SampleRing::SampleRing(EntryKind kind, unsigned index) : kind_(kind), index_(index) {}

// With the counters unset, the next putTraffic only primes the ring and stores no record.
void SampleRing::clear() {
  slots_.clear();
  cursor_ = 0;
  lastTime_ = 0;
  lastIn_ = lastOut_ = NO_COUNTER;
  ext_ = 0;
}

bool SampleRing::isFirst(const Record& r) const {
  for (unsigned i = 0; i < words(); ++i)
    if (r.v[i] & BIT31) return true;
  return false;
}

void SampleRing::append(const Record& r) {
  slots_.push_back(r);
  // While the ring is filling, the oldest record sits at index 0, so the first overwrite has to
  // start there.
  cursor_ = 0;
  if (r.time > lastTime_) lastTime_ = r.time;
}

void SampleRing::put(int32_t t, const Record& values) {
  Record r = values;
  r.time = t;
  if (slots_.size() < size_t(RING_CAPACITY)) {
    append(r);
    return;
  }
  if (cursor_ >= slots_.size()) cursor_ = 0;
  slots_[cursor_] = r;
  ++cursor_;
  if (t > lastTime_) lastTime_ = t;
}

// Replaces the oldest sample by one record. With slots A1 A2 B and the cursor at A1, erasing A2
// and writing R gives R B with the cursor on B, the next oldest. Size and ext_ fall together, so
// putTraffic still sees a full ring.
void SampleRing::writeOne(const Record& r) {
  if (cursor_ >= slots_.size()) cursor_ = 0;
  if (isFirst(slots_[cursor_])) {
    // The old pair shrinks to the one new record.
    size_t e = nextPos(cursor_);
    slots_.erase(slots_.begin() + e);
    if (e < cursor_) --cursor_;
    if (ext_ > 0) --ext_;
  }
  slots_[cursor_] = r;
  ++cursor_;
}

void SampleRing::writePair(const Record& first, const Record& second) {
  if (cursor_ >= slots_.size()) cursor_ = 0;
  if (isFirst(slots_[cursor_])) {
    size_t e = nextPos(cursor_);
    slots_[cursor_] = first;
    slots_[e] = second;
    cursor_ = e + 1;
    return;
  }
  // The oldest sample is a single record, so the ring grows by one slot: A B with the cursor at A
  // becomes P1 P2 B. Raising ext_ as well keeps the number of samples unchanged, and the cursor
  // steps over both halves to B.
  slots_.insert(slots_.begin() + cursor_ + 1, second);
  slots_[cursor_] = first;
  ++ext_;
  cursor_ += 2;
}

void SampleRing::putTraffic(int32_t t, uint64_t in, uint64_t out, uint64_t speed) {
  if (lastIn_ == NO_COUNTER || lastOut_ == NO_COUNTER) {
    lastIn_ = in;
    lastOut_ = out;
    lastTime_ = t;
    return;
  }
  int64_t dt = int64_t(t) - int64_t(lastTime_);
  // The time difference is used as a divisor below, so a repeated or earlier time counts as one
  // second.
  if (dt <= 0) dt = 1;
  uint64_t dIn = counterDelta(lastIn_, in, dt, speed);
  uint64_t dOut = counterDelta(lastOut_, out, dt, speed);
  uint64_t rate[2] = {rateOf(dIn, dt), rateOf(dOut, dt)};

  Record first = {t, {0, 0, 0, 0}};
  Record second = {t, {0, 0, 0, 0}};
  bool pair = false;
  for (unsigned f = 0; f < 2; ++f) {
    if (rate[f] <= LOW31) {
      first.v[f] = uint32_t(rate[f]);
    } else {
      // A rate of 3000000000 splits into 3000000000 >> 31 = 1, stored as 0x80000001, and the low
      // part 852516352. rateOf caps rates at 62 bits, so the upper part cannot reach bit 31
      // itself. Two large fields share one extension record.
      first.v[f] = BIT31 | uint32_t(rate[f] >> 31);
      second.v[f] = uint32_t(rate[f] & LOW31);
      pair = true;
    }
  }

  // Extensions aside, the ring fills up to 386 samples: with 385 held the test still passes and
  // one more is appended.
  if (slots_.size() <= size_t(RING_CAPACITY) + ext_) {
    append(first);
    if (pair) {
      append(second);
      ++ext_;
    }
  } else if (pair) {
    writePair(first, second);
  } else {
    writeOne(first);
  }
  if (t > lastTime_) lastTime_ = t;
  lastIn_ = in;
  lastOut_ = out;
}

unsigned SampleRing::exportTo(int32_t offset, vector<uint32_t>& out) const {
  out.clear();
  size_t n = slots_.size();
  if (!n) return 0;
  // The window follows lastTime_, not the current time. A day ring sampled every 300 s yields the
  // 384 samples later than lastTime_ - 115200. The 64-bit type keeps the subtraction from
  // overflowing at very low times.
  int64_t bound = int64_t(lastTime_) - ringSpan(index_);
  size_t start = cursor_ < n ? cursor_ : 0;
  unsigned count = 0;
  bool traffic = kind_ == EntryKind::Traffic;
  for (size_t i = 0; i < n; ++i) {
    const Record& r = slots_[(start + i) % n];
    if (int64_t(r.time) <= bound) continue;
    out.push_back(uint32_t(r.time) + uint32_t(offset));
    for (unsigned w = 0; w < words(); ++w) out.push_back(r.v[w]);
    if (!(traffic && isFirst(r))) ++count;
  }
  return count;
}

vector<Record> SampleRing::records() const {
  vector<Record> out;
  size_t n = slots_.size();
  size_t start = cursor_ < n ? cursor_ : 0;
  for (size_t i = 0; i < n; ++i) out.push_back(slots_[(start + i) % n]);
  return out;
}

void SampleRing::restore(const vector<uint32_t>& stored, int32_t offset, int32_t from, int32_t to) {
  clear();
  const unsigned w = 1 + words();
  const size_t n = stored.size() / w;
  auto timeAt = [&](size_t k) { return int64_t(int32_t(stored[k * w])) + offset; };
  auto inWindow = [&](int64_t t) { return t >= from && t <= to; };
  vector<Record> recs;
  unsigned seconds = 0;
  for (size_t k = 0; k < n; ++k) {
    int64_t t = timeAt(k);
    if (!inWindow(t)) continue;
    Record first = {int32_t(t), {0, 0, 0, 0}};
    for (unsigned f = 0; f < words(); ++f) first.v[f] = stored[k * w + 1 + f];
    if (kind_ != EntryKind::Traffic) {
      recs.push_back(first);
      continue;
    }
    // The two halves of a pair are recognised by their equal times.
    bool candidate = k + 1 < n && stored[(k + 1) * w] == stored[k * w];
    Record second = {int32_t(t), {0, 0, 0, 0}};
    bool keep = false;
    for (unsigned f = 0; f < 2; ++f) {
      if (!(first.v[f] & BIT31)) continue;
      if (candidate) {
        second.v[f] = stored[(k + 1) * w + 1 + f] & LOW31;
        keep = true;
      } else {
        first.v[f] = LOW31;  // the low half is lost: the largest one-record value
      }
    }
    recs.push_back(first);
    if (keep) {
      recs.push_back(second);
      ++seconds;
    }
    if (candidate) ++k;
  }
  // A record list longer than the ring (never written so) keeps its newest.
  size_t limit = size_t(RING_CAPACITY) + (kind_ == EntryKind::Traffic ? 1 + seconds : 0);
  size_t skip = 0;
  // Dropping a pair removes two records and lowers the limit by one, as its extension no longer
  // needs room. With 400 single-record traffic samples the limit is 386 and the oldest 14 go.
  while (recs.size() - skip > limit) {
    if (kind_ == EntryKind::Traffic && isFirst(recs[skip]) && skip + 1 < recs.size()) {
      skip += 2;
      --seconds;
      --limit;
    } else {
      ++skip;
    }
  }
  // append only raises lastTime_, which clear has set to 0, so negative times need this starting
  // value.
  if (skip < recs.size()) lastTime_ = recs[skip].time;
  for (size_t i = skip; i < recs.size(); ++i) append(recs[i]);
  ext_ = seconds;
}

vector<SeriesStat> SampleRing::summarise() const {
  const unsigned nser = words();
  vector<SeriesStat> stats;
  stats.resize(nser);
  vector<uint32_t> flat;
  exportTo(0, flat);
  const unsigned w = 1 + nser;
  const size_t n = flat.size() / w;
  auto word = [&](size_t rec, unsigned f) { return flat[rec * w + 1 + f]; };
  auto pairStart = [&](size_t rec) {
    for (unsigned f = 0; f < nser; ++f)
      if (word(rec, f) & BIT31) return true;
    return false;
  };
  auto joined = [&](size_t rec, unsigned f) {
    uint32_t a = word(rec, f);
    if (!(a & BIT31)) return uint64_t(a);
    return (uint64_t(a & LOW31) << 31) | word(rec + 1, f);
  };
  // Rates reach 62 bits, so five of the largest would already overflow a 64-bit sum.
  vector<unsigned __int128> sum;
  sum.resize(nser, 0);
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    // A pair must count as one sample. For 3000000000 this step adds the rate less 852516352; the
    // extension record then adds that part back and raises count. Its words are never larger than
    // the joined values, so max is not disturbed.
    if (pairStart(i) && i + 1 < n) {
      for (unsigned f = 0; f < nser; ++f) {
        uint64_t v = joined(i, f);
        if (v > stats[f].max) stats[f].max = v;
        sum[f] += v;
        sum[f] -= word(i + 1, f);  // the next record adds its word back as a plain one
      }
      continue;
    }
    for (unsigned f = 0; f < nser; ++f) {
      uint64_t v = word(i, f);
      if (v > stats[f].max) stats[f].max = v;
      sum[f] += v;
    }
    ++count;
  }
  for (unsigned f = 0; f < nser; ++f) {
    // Adding half the count rounds to the nearest: a sum of 5 over 2 samples gives (5 + 1) / 2 =
    // 3.
    stats[f].avg = count ? uint64_t((sum[f] + count / 2) / count) : 0;
    if (!n) continue;
    bool joinPrev = n >= 2 && pairStart(n - 2);
    stats[f].cur = joinPrev ? joined(n - 2, f) : uint64_t(word(n - 1, f));
  }
  return stats;
}

int32_t SampleRing::shift(int32_t delta, int32_t nowUp) {
  vector<Record> kept;
  int64_t lo = int64_t(nowUp) - ringSpan(index_) + 1;
  for (const Record& r0 : records()) {
    Record r = r0;
    int64_t t = int64_t(r.time) + delta;
    if (t > nowUp || t < lo) continue;
    r.time = int32_t(t);
    kept.push_back(r);
  }
  // Stable insertion sort by time: a pair keeps its first record first.
  for (size_t i = 1; i < kept.size(); ++i) {
    Record r = kept[i];
    size_t j = i;
    while (j > 0 && kept[j - 1].time > r.time) {
      kept[j] = kept[j - 1];
      --j;
    }
    kept[j] = r;
  }
  // Saved across clear, the byte counters let the next traffic sample yield a rate at once instead
  // of only priming the ring.
  uint64_t in = lastIn_, out = lastOut_;
  clear();
  lastIn_ = in;
  lastOut_ = out;
  unsigned seconds = 0;
  if (!kept.empty()) lastTime_ = kept[0].time;  // times may be negative after a move back
  for (size_t i = 0; i < kept.size(); ++i) {
    append(kept[i]);
    if (kind_ == EntryKind::Traffic && i > 0 && isFirst(kept[i - 1]) && !isFirst(kept[i]) &&
        kept[i - 1].time == kept[i].time)
      ++seconds;
  }
  ext_ = seconds;
  return lastTime_;
}

// --- CircleItem -----------------------------------------------------------------

CircleItem::CircleItem(EntryKind kind) : kind_(kind) {
  for (unsigned i = 0; i < RING_COUNT; ++i) {
    rings_[i] = new SampleRing(kind, i + 1);
    rings_[i]->clear();
  }
}

CircleItem::~CircleItem() {
  for (SampleRing* r : rings_) delete r;
}

SampleRing* CircleItem::ring(unsigned index) const {
  return index >= 1 && index <= RING_COUNT ? rings_[index - 1] : nullptr;
}

namespace {

bool refuseAdd(const CircleItem* item) {
  cout << "[add to invalid " << kRingNames[0] << " circle (addr = " << uint64_t(uintptr_t(item)) << ")]"
       << endl;
  return false;
}

}  // namespace

bool CircleItem::addTraffic(int32_t t, uint64_t in, uint64_t out, int32_t wallNow, uint64_t speed) {
  // putTraffic takes NO_COUNTER as the mark of an unprimed ring, so a missing reading must not get
  // that far.
  if (!recordingEnabled() || in == NO_COUNTER || out == NO_COUNTER) return false;
  if (!hasRings() || kind_ != EntryKind::Traffic) return refuseAdd(this);
  rings_[0]->putTraffic(t, in, out, speed);
  for (unsigned i = 1; i < RING_COUNT; ++i) {
    SampleRing* r = rings_[i];
    // An empty ring takes the sample at once, so the first call primes a new slower ring and the
    // second gives it a record. From then on a week ring last written at 10000 waits until 11800.
    // Each ring has its own counters, so its rate is the average over its own interval.
    if (r->empty() || int64_t(t) >= int64_t(r->lastTime()) + ringInterval(i + 1)) r->putTraffic(t, in, out, speed);
  }
  upTime = t;
  wallTime = wallNow;
  return true;
}

bool CircleItem::addSample(int32_t t, const Record& values, int32_t wallNow) {
  if (!recordingEnabled()) return false;
  if (!hasRings() || kind_ == EntryKind::Traffic) return refuseAdd(this);
  rings_[0]->put(t, values);
  upTime = t;
  wallTime = wallNow;
  for (unsigned i = 1; i < RING_COUNT; ++i) {
    SampleRing* r = rings_[i];
    if (r->empty() || int64_t(t) >= int64_t(r->lastTime()) + ringInterval(i + 1)) r->put(t, values);
  }
  return true;
}

unsigned CircleItem::exportRing(unsigned index, int32_t offset, vector<uint32_t>& out) const {
  SampleRing* r = ring(index);
  if (!r) {
    out.clear();
    return 0;
  }
  return r->exportTo(offset, out);
}

vector<SeriesStat> CircleItem::summarise(unsigned index) const {
  SampleRing* r = ring(index);
  if (r) return r->summarise();
  vector<SeriesStat> none;
  none.resize(entryWords(kind_));
  return none;
}

void CircleItem::rebase(int32_t nowUp, int32_t nowWall) {
  if (!hasRings()) return;
  // Finds the last update's place on the present uptime clock. If it was at uptime 5000 and wall
  // time 10000, and it is now uptime 100 and wall time 10600, it lies 600 s back at -500, so all
  // times move by -5500.
  int64_t newUp = int64_t(nowUp) - (int64_t(nowWall) - int64_t(wallTime));
  if (int32_t(newUp) == upTime) return;
  int32_t delta = int32_t(newUp - upTime);
  upTime = int32_t(newUp);
  for (unsigned i = 0; i < RING_COUNT; ++i) {
    int32_t last = rings_[i]->shift(delta, nowUp);
    // The last update becomes the newest kept day record; the wall time
    // moves with it so ring times keep their wall-clock meaning.
    if (i == 0 && !rings_[i]->empty()) {
      // This must come before upTime changes. Continuing the example, a newest day record at -800
      // moves wallTime by -300 to 9700, and the offset stays 10500.
      wallTime = int32_t(uint32_t(wallTime) + (uint32_t(last) - uint32_t(upTime)));
      upTime = last;
    }
  }
}

void CircleItem::save(zl::message& rec) const {
  for (unsigned i = 1; i <= RING_COUNT; ++i) {
    vector<uint32_t>& arr = rec.ref(storeRingKey(i));
    exportRing(i, 0, arr);
  }
  rec.set(K_STORE_WALL, uint32_t(wallTime));
  rec.set(K_STORE_UP, uint32_t(upTime));
}

bool CircleItem::load(const zl::message& rec) {
  if (!hasRings()) return false;
  for (unsigned i = 1; i <= RING_COUNT; ++i) {
    const vector<uint32_t>* arr = rec.find(storeRingKey(i));
    // All four arrays are checked before any ring is filled, so a refused record never leaves some
    // rings restored. An item saved while one of its rings was empty is refused too.
    if (!arr || arr->empty()) {
      for (SampleRing* r : rings_) r->clear();
      cout << "BAD CONFIG!!" << endl;
      return false;
    }
  }
  wallTime = int32_t(rec.get(K_STORE_WALL, 0u));
  upTime = int32_t(rec.get(K_STORE_UP, 0u));
  for (unsigned i = 1; i <= RING_COUNT; ++i) {
    int64_t from = int64_t(upTime) - ringSpan(i);
    // Without the clamp, a very low upTime would wrap when narrowed and put the window's start
    // after its end.
    if (from < INT32_MIN) from = INT32_MIN;
    rings_[i - 1]->restore(*rec.find(storeRingKey(i)), 0, int32_t(from), upTime);
  }
  return true;
}

void CircleItem::handOver(CircleItem& to) {
  for (unsigned i = 0; i < RING_COUNT; ++i) {
    // The target must be another item, because its rings are deleted before the pointers are
    // copied. Kinds are neither compared nor transferred, so both items must be of the same kind.
    delete to.rings_[i];
    to.rings_[i] = rings_[i];
    rings_[i] = nullptr;
  }
  to.wallTime = wallTime;
  to.upTime = upTime;
}

}  // namespace graphing
