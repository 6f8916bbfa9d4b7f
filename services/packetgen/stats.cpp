/*
 * Turns the engine's per-interval counters into linked tables of raw, stream and port rows. poll()
 * reads one record per port, insists that they all belong to the same interval, and adds them to
 * raw rows for that interval and for the whole run. Stream and port rows hold pointers to raw rows
 * and are summed only when saved, so raw rows must outlive the rows that list them. addPort() and
 * addStream() prepare the totals before polling begins, trimOldest() bounds the history, and
 * reset() clears everything for a new start.
 */
#include "services/packetgen/stats.h"

#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/ioctl_error.h"
#include "platform/qmsg/keys.h"
#include "services/packetgen/config.h"
#include "services/packetgen/engine.h"
#include "services/packetgen/port.h"
#include "services/packetgen/service.h"
#include "services/packetgen/time_text.h"

namespace pgen {

namespace {

const zl::u32_id kInterface(100);
const zl::u32_id kInterval(101);
const zl::u64_id kZero102(102), kZero103(103);
const zl::u64_id kOtherPackets(104), kOtherBytes(105), kOtherRate(106);
const zl::u32_id kStream(107);
const zl::u64_id kTxPackets(108), kTxBytes(109), kTxRate(110);
const zl::u64_id kRxPackets(111), kRxBytes(112), kRxRate(113);
const zl::u64_id kOutOfOrder(114);
const zl::string_id kLatMin(115), kLatAvg(116), kLatMax(117);
const zl::u32_id kPort(118);
const zl::string_id kLatSpread(119);
const zl::u64_id kLostPackets(120), kLostBytes(121), kLostRate(122);
const zl::u64_id kBadCsum(123);
const zl::string_id kLoss(124);

// Writes the counters and the figures derived from them. Rates are bits per interval: 125000 bytes
// over 2 intervals give 500000. A count of 0 divides by 1.
void saveBlock(zl::message& m, const StatsBlock& b, uint32_t intervals) {
  uint64_t div = intervals ? intervals : 1;
  m.set(kTxPackets, b.txPackets);
  m.set(kTxBytes, b.txBytes);
  m.set(kTxRate, b.txBytes * 8 / div);
  m.set(kRxPackets, b.rxPackets);
  m.set(kRxBytes, b.rxBytes);
  m.set(kRxRate, b.rxBytes * 8 / div);
  if (service().stats().seqCheckOn) m.set(kOutOfOrder, b.outOfOrder);
  m.set(kBadCsum, b.badCsum);
  m.set(kLostPackets, b.txPackets - b.rxPackets);
  uint64_t lostBytes = b.txBytes - b.rxBytes;
  m.set(kLostBytes, lostBytes);
  // With more bytes received than sent, the unsigned difference wraps past zero. Reading it as
  // signed and taking its magnitude keeps the rate small: 1000 sent and 1500 received over one
  // interval give 4000.
  int64_t signedLost = int64_t(lostBytes);
  uint64_t absLost = signedLost < 0 ? uint64_t(-signedLost) : uint64_t(signedLost);
  m.set(kLostRate, absLost * 8 / div);
  m.set(kLoss, lossText(b.txPackets, b.rxPackets));
  // Without received packets the average would divide by zero, and a minimum still at its initial
  // all-ones value means that no latency was recorded. In both cases the latency fields are left
  // out.
  if (b.rxPackets && b.latMin != 0xffffffffu) {
    uint64_t rate = service().timestampRate();
    m.set(kLatMin, timeText(latencyNs(b.latMin, rate)));
    m.set(kLatAvg, timeText(latencyNs(b.latSum / b.rxPackets, rate)));
    m.set(kLatMax, timeText(latencyNs(b.latMax, rate)));
    m.set(kLatSpread, timeText(latencyNs(b.latMax - b.latMin, rate)));
  }
}

StatsBlock sumRows(const vector<RawStreamStats*>& rows) {
  StatsBlock b;
  for (const RawStreamStats* r : rows) b.merge(r->block);
  return b;
}

void setInterface(zl::message& m, uint32_t port) {
  if (GeneratorPort* p = service().ports().get(port)) m.set(kInterface, p->iface);
}

}  // namespace

// Leaves intervals alone: one interval may bring several records to the same block, so the caller
// decides when to count it.
void StatsBlock::add(const morvane_stream_stats& r) {
  txPackets += r.tx_packets;
  txBytes += r.tx_bytes;
  rxPackets += r.rx_packets;
  rxBytes += r.rx_bytes;
  outOfOrder += r.rx_out_of_order;
  badCsum += r.rx_bad_csum;
  if (r.latency_min < latMin) latMin = r.latency_min;
  if (r.latency_max > latMax) latMax = r.latency_max;
  latSum += r.latency_sum;
  for (unsigned i = 0; i < 64; ++i) hist[i] += r.latency_histogram[i];
}

void StatsBlock::merge(const StatsBlock& o) {
  txPackets += o.txPackets;
  txBytes += o.txBytes;
  rxPackets += o.rxPackets;
  rxBytes += o.rxBytes;
  outOfOrder += o.outOfOrder;
  badCsum += o.badCsum;
  if (o.latMin < latMin) latMin = o.latMin;
  if (o.latMax > latMax) latMax = o.latMax;
  latSum += o.latSum;
  for (unsigned i = 0; i < 64; ++i) hist[i] += o.hist[i];
  // Copied, not added. Two streams seen over the same 10 intervals must still divide by 10; a sum
  // of 20 would halve their rate.
  intervals = o.intervals;
}

void RawStreamStats::save(zl::message& m, unsigned) const {
  m.set(kPort, key.port);
  setInterface(m, key.port);
  m.set(kInterval, key.interval);
  m.set(kStream, key.stream);
  saveBlock(m, block, block.intervals);
}

void StreamStats::save(zl::message& m, unsigned) const {
  m.set(kInterval, interval);
  m.set(kStream, stream);
  StatsBlock b = sumRows(rows);
  saveBlock(m, b, b.intervals);
}

void PortStats::save(zl::message& m, unsigned) const {
  m.set(kPort, port);
  setInterface(m, port);
  m.set(kInterval, interval);
  m.set(kZero102, uint64_t(0));
  m.set(kZero103, uint64_t(0));
  m.set(kOtherPackets, otherPackets);
  m.set(kOtherBytes, otherBytes);
  m.set(kOtherRate, otherBytes * 8 / (intervals ? intervals : 1));
  // Summed at save time from the linked raw rows, so the port row itself keeps only the counters
  // that belong to no stream.
  StatsBlock b = sumRows(rows);
  saveBlock(m, b, b.intervals);
}

// --- raw rows ---------------------------------------------------------------

RawStreamStats* RawStreamStatsMap::getEntryFor(uint32_t stream, uint32_t interval, uint32_t port) {
  // The key puts the interval first, unlike the parameters. The index therefore sorts by age, with
  // the ALL rows last, which firstRow(), trimOldest() and the latency view rely on.
  RawKey k{interval, stream, port};
  auto it = index_.find(k);
  if (it != index_.end()) {
    // Rows for all intervals are fetched again at each poll, so finding one is routine; finding a
    // row for a single interval is worth a log line.
    if (interval != ALL)
      cout << "RawStreamStatsMap::getEntryFor " << interval << " " << stream << " " << port << " already have"
           << endl;
    return it->second;
  }
  RawStreamStats* r = new RawStreamStats;
  r->key = k;
  // The row is indexed only once the table has accepted it; a refused row is still owned here and
  // is freed.
  if (!add(r)) {
    delete r;
    return nullptr;
  }
  index_[k] = r;
  return r;
}

RawStreamStats* RawStreamStatsMap::firstRow() const {
  return index_.begin() == index_.end() ? nullptr : index_.begin()->second;
}

void RawStreamStatsMap::drop(RawStreamStats* r) {
  // Unindexed before remove(), while the key can still be read and so that the index never names a
  // row the table has let go.
  auto it = index_.find(r->key);
  if (it != index_.end()) index_.erase(it);
  remove(r);
}

void RawStreamStatsMap::dropAll() {
  while (Entry* e = first()) drop(static_cast<RawStreamStats*>(e));
  index_.clear();
}

zl::ASecMap::Entry* RawStreamStatsMap::listFirst(const zl::message&) { return firstRow(); }

zl::ASecMap::Entry* RawStreamStatsMap::listNext(const Entry* e, const zl::message&) {
  // Searches for the next greater key, so the listing follows interval, stream and port instead of
  // row ids.
  auto it = index_.upper_bound(static_cast<const RawStreamStats*>(e)->key);
  return it == index_.end() ? nullptr : it->second;
}

// --- port rows --------------------------------------------------------------

void PortStatsMap::addRow(PortStats* p) {
  // The id is part of the index key, so the row must be in the table before it is indexed. A
  // refused row is left unindexed and remains the caller's.
  if (!add(p)) return;
  index_[Key{p->interval, p->port, p->id()}] = p;
}

void PortStatsMap::drop(PortStats* p) {
  auto it = index_.find(Key{p->interval, p->port, p->id()});
  if (it != index_.end()) index_.erase(it);
  remove(p);
}

void PortStatsMap::dropAll() {
  while (Entry* e = first()) drop(static_cast<PortStats*>(e));
  index_.clear();
}

zl::ASecMap::Entry* PortStatsMap::listFirst(const zl::message&) {
  return index_.begin() == index_.end() ? nullptr : index_.begin()->second;
}

zl::ASecMap::Entry* PortStatsMap::listNext(const Entry* e, const zl::message&) {
  const PortStats* p = static_cast<const PortStats*>(e);
  auto it = index_.upper_bound(Key{p->interval, p->port, p->id()});
  return it == index_.end() ? nullptr : it->second;
}

// --- the statistics state ----------------------------------------------------

Statistics::Statistics() { timer_.setCallback([this] { poll(); }); }

Statistics::~Statistics() {
  // Only the engine records are owned by the buffers; the rows they point to belong to the tables.
  for (PortBuf& b : bufs_) delete b.rec;
}

void Statistics::reset() {
  cout << "stats reset" << endl;
  startedSet_ = 0;
  startedCount_ = 0;
  lastInterval_ = 0;
  polls_ = 0;
  for (PortBuf& b : bufs_) delete b.rec;
  bufs_.clear();
  // The cached row pointers are cleared together with the rows they name; otherwise the next start
  // would write into removed rows.
  for (unsigned i = 0; i <= MAX_STREAM_SLOTS; ++i) streamCur_[i] = streamTotal_[i] = nullptr;
  allCur_ = allTotal_ = nullptr;
  while (zl::ASecMap::Entry* e = streams.first()) streams.remove(e);
  // Stream and port rows go before the raw rows, because their lists point into the raw table.
  ports.dropAll();
  raw.dropAll();
}

void Statistics::addPort(uint32_t portId) {
  cout << "add port: " << portId << endl;
  for (PortBuf& b : bufs_)
    if (b.port == portId) return;
  PortBuf b;
  b.port = portId;
  b.rec = new morvane_port_stats();
  b.rec->port_id = portId;
  bufs_.push_back(b);
  rebuildTotals();
}

void Statistics::addStream(uint32_t number) {
  uint64_t bit = 1ull << (number % 64);
  // A repeated number changes nothing, so startedCount_ counts distinct streams and decides
  // correctly whether an all-streams row is needed.
  if (startedSet_ & bit) return;
  startedSet_ |= bit;
  ++startedCount_;
  rebuildTotals();
}

// Relinks every total row to the raw rows of the current ports and started streams. It runs after
// each addition and reuses existing totals, so calling it repeatedly creates no duplicates.
void Statistics::rebuildTotals() {
  auto totalFor = [this](uint32_t s) {
    unsigned slot = s == ALL ? MAX_STREAM_SLOTS : s;
    if (!streamTotal_[slot]) {
      StreamStats* row = new StreamStats;
      row->stream = s;
      // Totals take fixed ids from 0xffff0000 up, so stream 3 gets 0xffff0003, while the rows of
      // single intervals get theirs from add().
      if (!streams.addWithId(row, 0xffff0000u + slot)) {
        delete row;
        return static_cast<StreamStats*>(nullptr);
      }
      streamTotal_[slot] = row;
    }
    return streamTotal_[slot];
  };
  vector<uint32_t> numbers;
  for (uint32_t s = 0; s < MAX_STREAM_SLOTS; ++s)
    if (started(s)) numbers.push_back(s);
  // With a single stream, the all-streams row would only repeat that stream's figures.
  if (startedCount_ > 1) numbers.push_back(ALL);
  for (uint32_t s : numbers) {
    StreamStats* row = totalFor(s);
    if (!row) continue;
    row->rows.clear();
    for (PortBuf& b : bufs_) row->rows.push_back(raw.getEntryFor(s, ALL, b.port));
  }
  for (PortBuf& b : bufs_) {
    if (!b.total) {
      b.total = new PortStats;
      b.total->port = b.port;
      ports.addRow(b.total);
    }
    b.total->rows.clear();
    // Lists the started streams one by one and leaves out the all-streams raw row, which would
    // count the same packets twice.
    for (uint32_t s = 0; s < MAX_STREAM_SLOTS; ++s)
      if (started(s)) b.total->rows.push_back(raw.getEntryFor(s, ALL, b.port));
  }
  if (bufs_.size() > 1) {
    if (!allTotal_) {
      allTotal_ = new PortStats;
      ports.addRow(allTotal_);
    }
    allTotal_->rows.clear();
    for (uint32_t s = 0; s < MAX_STREAM_SLOTS; ++s)
      if (started(s)) allTotal_->rows.push_back(raw.getEntryFor(s, ALL, ALL));
  }
}

// The timer counts hundredths of a second: 110 is 1.1 s here, and the 50 in poll() is half a
// second.
void Statistics::startPolling() { timer_.start(110); }
void Statistics::stopPolling() { timer_.stop(); }

StreamStats* Statistics::streamRow(uint32_t stream, uint32_t interval) {
  unsigned slot = stream == ALL ? MAX_STREAM_SLOTS : stream;
  StreamStats*& cur = streamCur_[slot];
  // The slot caches the newest row of this stream. A new interval replaces the cached pointer,
  // while the older row stays in the table until it is trimmed.
  if (cur && cur->interval == interval) return cur;
  StreamStats* row = new StreamStats;
  row->stream = stream;
  row->interval = interval;
  if (!streams.add(row)) {
    delete row;
    return nullptr;
  }
  cur = row;
  return row;
}

PortStats* Statistics::portRow(PortStats*& slot, uint32_t port, uint32_t interval) {
  if (slot && slot->interval == interval) return slot;
  PortStats* row = new PortStats;
  row->port = port;
  row->interval = interval;
  ports.addRow(row);
  // addRow() returns nothing, so an id still at 0 is the sign that the table refused the row.
  if (!row->id()) {
    delete row;
    return nullptr;
  }
  slot = row;
  return row;
}

void Statistics::link(vector<RawStreamStats*>& list, RawStreamStats* r) {
  if (!r) return;
  // A row listed twice would be summed twice when saved.
  for (RawStreamStats* x : list)
    if (x == r) return;
  list.push_back(r);
}

void Statistics::poll() {
  // Rearmed before anything can return, so a failed or incomplete read delays the figures but does
  // not end the polling.
  timer_.start(50);
  if (bufs_.empty()) return;
  EngineDevice& dev = service().engine();
  // Every port's counters of one and the same interval.
  for (unsigned attempt = 0;; ++attempt) {
    bool again = false;
    for (unsigned i = 0; i < bufs_.size(); ++i) {
      morvane_port_stats* rec = bufs_[i].rec;
      memset(rec, 0, sizeof *rec);
      // The request names its port in the same record that receives the answer, so the number is
      // set again after the clearing.
      rec->port_id = bufs_[i].port;
      int err = dev.ioctl(MORVANE_IOCTL_GET, rec, sizeof *rec);
      if (err) {
        cout << zl::ioctlErrorStr("", "MORVANE_IOCTL_GET", err) << endl;
        return;
      }
      if (rec->port_id != bufs_[i].port) {
        // A record for another port is no answer to this read.
        cout << "MORVANE_IOCTL_GET: port " << rec->port_id << " answered for " << bufs_[i].port << endl;
        return;
      }
      // This interval has been added already; taking it again would double its counts in the
      // totals.
      if (rec->generation == lastInterval_) return;
      // The engine moved on between two reads. If the first port answers for interval 7 and the
      // second for 8, all ports are read again, so that no row mixes intervals.
      if (i > 0 && rec->generation != bufs_[0].rec->generation) {
        again = true;
        break;
      }
    }
    if (!again) break;
    // After four uneven rounds the poll gives up with lastInterval_ unchanged, and the next one
    // starts afresh.
    if (attempt >= 3) return;
  }
  uint32_t g = bufs_[0].rec->generation;
  lastInterval_ = g;

  vector<zl::SecEntry*> touchedRaw, touchedStreams, touchedPorts;
  // Keeps each row once, however many records feed it, so that it is announced once per poll.
  auto touch = [](vector<zl::SecEntry*>& list, zl::SecEntry* e) {
    if (!e) return;
    for (zl::SecEntry* x : list)
      if (x == e) return;
    list.push_back(e);
  };
  // countInterval is true when one record is the row's whole interval. Rows fed by several streams
  // or ports pass false and are counted once after their loop.
  auto addInto = [&](RawStreamStats* r, const morvane_stream_stats& rec, bool countInterval) {
    if (!r) return;
    r->block.add(rec);
    if (countInterval) ++r->block.intervals;
    touch(touchedRaw, r);
  };
  bool manyStreams = startedCount_ > 1;
  bool manyPorts = bufs_.size() > 1;
  for (PortBuf& b : bufs_) {
    PortStats* pr = portRow(b.cur, b.port, g);
    if (pr) {
      ++pr->intervals;
      pr->otherPackets += b.rec->other_packets;
      pr->otherBytes += b.rec->other_bytes;
      touch(touchedPorts, pr);
    }
    for (uint32_t s = 0; s < MAX_STREAM_SLOTS; ++s) {
      const morvane_stream_stats& st = b.rec->streams[s];
      // A started stream gets a row even when silent, so a gap in traffic shows as zeros; an idle
      // slot that was not started is skipped.
      if (!st.tx_packets && !st.rx_packets && !started(s)) continue;
      RawStreamStats* r = raw.getEntryFor(s, g, b.port);
      addInto(r, st, true);
      addInto(raw.getEntryFor(s, ALL, b.port), st, true);
      if (pr) link(pr->rows, r);
      if (StreamStats* sr = streamRow(s, g)) {
        link(sr->rows, r);
        touch(touchedStreams, sr);
      }
    }
    if (manyStreams) {
      RawStreamStats* r = raw.getEntryFor(ALL, g, b.port);
      RawStreamStats* t = raw.getEntryFor(ALL, ALL, b.port);
      for (uint32_t s = 0; s < MAX_STREAM_SLOTS; ++s) {
        addInto(r, b.rec->streams[s], false);
        addInto(t, b.rec->streams[s], false);
      }
      if (r) ++r->block.intervals;
      if (t) ++t->block.intervals;
      if (StreamStats* sr = streamRow(ALL, g)) {
        link(sr->rows, r);
        touch(touchedStreams, sr);
      }
    }
  }
  if (manyPorts) {
    PortStats* ar = portRow(allCur_, ALL, g);
    if (ar) {
      ++ar->intervals;
      // Only the per-port loop above fills the stream rows. The all-ports raw rows made below are
      // linked to the all-ports row alone, since a stream row listing them too would count each
      // packet twice.
      for (PortBuf& b : bufs_) {
        ar->otherPackets += b.rec->other_packets;
        ar->otherBytes += b.rec->other_bytes;
      }
      touch(touchedPorts, ar);
    }
    for (uint32_t s = 0; s < MAX_STREAM_SLOTS; ++s) {
      if (!started(s)) continue;
      RawStreamStats* r = raw.getEntryFor(s, g, ALL);
      RawStreamStats* t = raw.getEntryFor(s, ALL, ALL);
      for (PortBuf& b : bufs_) {
        addInto(r, b.rec->streams[s], false);
        addInto(t, b.rec->streams[s], false);
      }
      if (r) ++r->block.intervals;
      if (t) ++t->block.intervals;
      if (ar) link(ar->rows, r);
    }
  }
  for (PortBuf& b : bufs_) {
    if (!b.total) continue;
    ++b.total->intervals;
    b.total->otherPackets += b.rec->other_packets;
    b.total->otherBytes += b.rec->other_bytes;
    touch(touchedPorts, b.total);
    if (manyPorts && allTotal_) {
      allTotal_->otherPackets += b.rec->other_packets;
      allTotal_->otherBytes += b.rec->other_bytes;
    }
  }
  // Counted once after the loop, as the ports share one interval; counting per port would divide
  // the rate by the number of ports.
  if (manyPorts && allTotal_) {
    ++allTotal_->intervals;
    touch(touchedPorts, allTotal_);
  }
  // Announced only after all counters are in, so nobody reads a half-filled interval.
  for (zl::SecEntry* e : touchedRaw) raw.changed(e, false);
  for (zl::SecEntry* e : touchedStreams) streams.changed(e, false);
  for (zl::SecEntry* e : touchedPorts) ports.changed(e, false);
  for (uint32_t s = 0; s < MAX_STREAM_SLOTS; ++s)
    if (started(s) && streamTotal_[s]) streams.changed(streamTotal_[s], false);
  if (manyStreams && streamTotal_[MAX_STREAM_SLOTS]) streams.changed(streamTotal_[MAX_STREAM_SLOTS], false);

  ++polls_;
  // Each successful poll adds one interval and, past the limit, drops one: with a history of 10,
  // the eleventh poll removes the first interval.
  if (polls_ > service().config().history) trimOldest();
}

void Statistics::trimOldest() {
  RawStreamStats* oldest = raw.firstRow();
  // Rows for all intervals sort last, so meeting one first means that no single interval is left
  // to trim.
  if (!oldest || oldest->key.interval == ALL) return;
  uint32_t g = oldest->key.interval;
  for (zl::ASecMap::Entry* e = streams.first(); e;) {
    // The next entry is fetched before the current one may be removed.
    zl::ASecMap::Entry* n = streams.next(e);
    StreamStats* s = static_cast<StreamStats*>(e);
    if (s->interval == g) {
      // The cache must forget the row before it goes, or streamRow() would later read a removed
      // row.
      for (unsigned i = 0; i <= MAX_STREAM_SLOTS; ++i)
        if (streamCur_[i] == s) streamCur_[i] = nullptr;
      streams.remove(s);
    }
    e = n;
  }
  for (zl::ASecMap::Entry* e = ports.first(); e;) {
    zl::ASecMap::Entry* n = ports.next(e);
    PortStats* p = static_cast<PortStats*>(e);
    if (p->interval == g) {
      for (PortBuf& b : bufs_)
        if (b.cur == p) b.cur = nullptr;
      if (allCur_ == p) allCur_ = nullptr;
      ports.drop(p);
    }
    e = n;
  }
  // Raw rows go last, once no stream or port row of this interval lists them. They stand together
  // at the front of the index, so the loop ends at the first other interval.
  while (RawStreamStats* r = raw.firstRow()) {
    if (r->key.interval != g) break;
    raw.drop(r);
  }
}

zl::message Statistics::streamStatsPage(const zl::message& req) {
  unsigned cookie = req.get(STD_COOKIE, 0xffffffffu);
  unsigned recent = service().recentIntervals();
  if (!req.has(STD_COOKIE) && recent && streams.count() >= recent) {
    // With 100 rows and a recent count of 20, 80 rows are skipped and the id of the 81st becomes
    // the cookie.
    unsigned skip = streams.count() - recent;
    zl::ASecMap::Entry* e = streams.first();
    for (unsigned i = 0; e && i < skip; ++i) e = streams.next(e);
    if (e) cookie = e->id();
  }
  unsigned flags = req.get(STD_FLAGS, 5u);
  return streams.getAllPage(cookie, req.get(STD_LIMIT, 0u), flags, req);
}

// --- latency distribution ----------------------------------------------------

zl::message LatencyView::cmdGetAll(const zl::message& req) {
  uint32_t port = req.get(zl::u32_id(1), ALL);
  uint32_t stream = req.get(zl::u32_id(2), ALL);
  uint32_t from = req.get(zl::u32_id(3), ALL);
  uint32_t to = req.get(zl::u32_id(4), ALL);
  StatsBlock sum;
  const map<RawKey, RawStreamStats*>& index = service().stats().raw.index();
  for (auto it = index.begin(); it != index.end(); ++it) {
    const RawKey& k = it->first;
    // Only rows of one interval, one stream and one port are summed; the ALL rows already contain
    // the same packets.
    bool real = k.interval != ALL && k.stream != ALL && k.port != ALL;
    if (from != ALL && real && k.interval < from) continue;
    // The index is sorted by interval, so nothing after this row can match. An upper limit left at
    // ALL never ends the loop.
    if (k.interval > to) break;
    if (!real) continue;
    if (port != ALL && k.port != port) continue;
    if (stream != ALL && k.stream != stream) continue;
    sum.merge(it->second->block);
  }
  uint64_t rate = service().timestampRate();
  unsigned shift = service().config().histShift;
  uint64_t total = 0, largest = 0;
  for (unsigned i = 0; i < 64; ++i) {
    total += sum.hist[i];
    if (sum.hist[i] > largest) largest = sum.hist[i];
  }
  vector<zl::message> rows;
  for (unsigned i = 0; i < 64; ++i) {
    zl::message m;
    m.set(STD_ID, i);
    m.set(zl::string_id(5), timeText(bucketsNs(i, shift, rate)) + "-" + timeText(bucketsNs(i + 1, shift, rate)));
    m.set(zl::u64_id(7), uint64_t(sum.hist[i]));
    // Share of the received packets in thousandths of a percent: 250 of 1000 give 25000. The
    // product is formed in 64 bits because a 32-bit one could overflow.
    m.set(zl::u32_id(8), sum.rxPackets ? uint32_t(uint64_t(sum.hist[i]) * 100000 / sum.rxPackets) : 0u);
    // Relative to the fullest bucket, in percent: 30 beside a largest of 60 gives 50. A filled
    // bucket guarantees that the divisor is not zero.
    if (sum.hist[i]) m.set(zl::u32_id(9), uint32_t(uint64_t(sum.hist[i]) * 100 / largest));
    rows.push_back(m);
  }
  zl::message all;
  // The closing row takes id 64, one past the last bucket, and spans from zero to that bucket's
  // upper edge.
  all.set(STD_ID, 64u);
  all.set(zl::string_id(5), timeText(0) + "-" + timeText(bucketsNs(64, shift, rate)));
  all.set(zl::u64_id(7), total);
  all.set(zl::u32_id(8), sum.rxPackets ? uint32_t(total * 100000 / sum.rxPackets) : 0u);
  rows.push_back(all);
  zl::message reply;
  reply.set(STD_LIST, rows);
  return reply;
}

}  // namespace pgen
