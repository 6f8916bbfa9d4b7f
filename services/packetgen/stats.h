// Statistics tables, filled from the engine's per-port counters every half
// second while generation runs: per (interval, stream, port) at handler 3,
// per (stream, interval) at handler 4, per (port, interval) at handler 5,
// each with rows for all intervals (0xffffffff), all streams and all ports;
// handler 7 sums the latency histograms into a distribution. No store; bus
// changes are refused.
#pragma once

#include <stdint.h>

#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/asecmap.h"
#include "platform/qmsg/runner.h"
#include "services/packetgen/engine_records.h"

namespace pgen {

const uint32_t ALL = 0xffffffffu;

struct StatsBlock {
  uint64_t txPackets = 0, txBytes = 0, rxPackets = 0, rxBytes = 0, outOfOrder = 0, badCsum = 0;
  uint32_t latMin = 0xffffffffu, latMax = 0;
  uint64_t latSum = 0;
  uint32_t hist[64] = {};
  uint32_t intervals = 0;

  void add(const morvane_stream_stats& r);
  // Sums another block in (intervals taken from it).
  void merge(const StatsBlock& o);
};

struct RawKey {
  uint32_t interval, stream, port;
  bool operator<(const RawKey& o) const {
    if (interval != o.interval) return interval < o.interval;
    if (stream != o.stream) return stream < o.stream;
    return port < o.port;
  }
};

class RawStreamStats : public zl::SecEntry {
 public:
  string name() const override { return string("traffic generator raw stream stats"); }
  bool isStored() const override { return false; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message&, unsigned) override {}
  RawKey key{ALL, ALL, ALL};
  StatsBlock block;
};

class StreamStats : public zl::SecEntry {
 public:
  string name() const override { return string("traffic generator stream stats"); }
  bool isStored() const override { return false; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message&, unsigned) override {}
  uint32_t interval = ALL, stream = ALL;
  vector<RawStreamStats*> rows;
};

class PortStats : public zl::SecEntry {
 public:
  string name() const override { return string("traffic generator port stats"); }
  bool isStored() const override { return false; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message&, unsigned) override {}
  uint32_t port = ALL, interval = ALL;
  uint32_t intervals = 0;
  uint64_t otherPackets = 0, otherBytes = 0;
  vector<RawStreamStats*> rows;
};

class RawStreamStatsMap : public zl::ASecMap {
 public:
  RawStreamStatsMap() : zl::ASecMap("", 1, 0xfffffffdu, false) {}
  RawStreamStats* getEntryFor(uint32_t stream, uint32_t interval, uint32_t port);
  RawStreamStats* firstRow() const;
  void drop(RawStreamStats* r);
  void dropAll();
  const map<RawKey, RawStreamStats*>& index() const { return index_; }
  Entry* listFirst(const zl::message& req) override;
  Entry* listNext(const Entry* e, const zl::message& req) override;

 private:
  map<RawKey, RawStreamStats*> index_;
};

class StreamStatsMap : public zl::ASecMap {
 public:
  StreamStatsMap() : zl::ASecMap("", 1, 0xfffffffdu, false) {}
};

class PortStatsMap : public zl::ASecMap {
 public:
  PortStatsMap() : zl::ASecMap("", 1, 0xfffffffdu, false) {}
  Entry* listFirst(const zl::message& req) override;
  Entry* listNext(const Entry* e, const zl::message& req) override;
  struct Key {
    uint32_t interval, port, id;
    bool operator<(const Key& o) const {
      if (interval != o.interval) return interval < o.interval;
      if (port != o.port) return port < o.port;
      return id < o.id;
    }
  };
  void addRow(PortStats* p);
  void drop(PortStats* p);
  void dropAll();

 private:
  map<Key, PortStats*> index_;
};

// Handler 7: the latency distribution of the raw rows a request selects.
class LatencyView : public zl::Handler {
 public:
  zl::message cmdGetAll(const zl::message& req) override;
};

// The statistics state of the generator and the three tables.
class Statistics {
 public:
  Statistics();
  ~Statistics();

  RawStreamStatsMap raw;
  StreamStatsMap streams;
  PortStatsMap ports;
  LatencyView latency;

  // Drops every row, the port buffers and the started streams.
  void reset();
  // A port configured at start.
  void addPort(uint32_t portId);
  // A stream number sent at start.
  void addStream(uint32_t number);
  bool started(uint32_t number) const { return number < 64 && (startedSet_ >> number & 1); }
  unsigned startedCount() const { return startedCount_; }
  bool hasPorts() const { return !bufs_.empty(); }
  // Arms the first poll (1.1 s) / removes the poll timer.
  void startPolling();
  void stopPolling();
  // One poll of the engine's counters.
  void poll();
  // Handler 1's get-all: a page of the stream statistics, the most recent
  // `recent` rows first when no cookie is given.
  zl::message streamStatsPage(const zl::message& req);
  bool seqCheckOn = false;

 private:
  struct PortBuf {
    uint32_t port;
    morvane_port_stats* rec;
    PortStats* cur = nullptr;
    PortStats* total = nullptr;
  };
  void rebuildTotals();
  StreamStats* streamRow(uint32_t stream, uint32_t interval);
  PortStats* portRow(PortStats*& slot, uint32_t port, uint32_t interval);
  void link(vector<RawStreamStats*>& list, RawStreamStats* r);
  void trimOldest();

  vector<PortBuf> bufs_;
  uint64_t startedSet_ = 0;
  unsigned startedCount_ = 0;
  uint32_t lastInterval_ = 0;
  unsigned polls_ = 0;
  StreamStats* streamCur_[MAX_STREAM_SLOTS + 1] = {};
  StreamStats* streamTotal_[MAX_STREAM_SLOTS + 1] = {};
  PortStats* allCur_ = nullptr;
  PortStats* allTotal_ = nullptr;
  zl::Timer timer_;
};

}  // namespace pgen
