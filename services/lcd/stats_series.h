// Statistics series: one-second samples kept at four resolutions ("Min",
// "Hour", "Daily", "Weekly") by averaging, a graph's "nice" 1/2/5 x 10^n
// scale, and its full and compact drawing.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/lcd/canvas.h"

namespace lcd {

struct Interval {
  uint32_t id;
  unsigned points;
  unsigned ratio;  // points of this interval per point of the next; 0 = last
  int step;        // pixels between points
  vector<int> marks;
  string name;
};

class IntervalSet {
 public:
  // The program's four intervals, current 1.
  static IntervalSet& get();
  void addInterval(unsigned points, uint32_t id, unsigned ratio, int step, const char* name);
  void addMark(uint32_t id, unsigned point);
  const Interval* find(uint32_t id) const;
  const Interval* next(uint32_t id) const;
  uint32_t current() const { return current_; }
  void setCurrent(uint32_t id) {
    if (find(id)) current_ = id;
  }
  const vector<Interval>& intervals() const { return list_; }

 private:
  vector<Interval> list_;
  uint32_t current_ = 1;
};

// An axis over values of type T: unsigned 64-bit for rates, signed 32-bit
// for signal levels.
template <class T>
struct AxisOf {
  int kind = 0;        // 0 bit rate, 1 packet rate, 2 signal level
  int multiplier = 1;  // 1, 2 or 5
  int exponent = 1;
  T minimum = 0;
  T maximum = 1;
  int steps = 4;
};
typedef AxisOf<uint64_t> Axis;

// The unit of an axis label ("bps", "kbps", ... by kind and exponent / 3).
const char* axisUnit(int kind, int exponent);

// One line of a graph: a history per interval, consolidated into the next
// interval by averaging (signed when T is signed).
template <class T>
class SeriesOf {
 public:
  SeriesOf(uint32_t field, Color line, Color fill, const IntervalSet& set, T minimum);
  void add(T v) { addTo(set_->intervals()[0].id, v); }
  const vector<T>& history(uint32_t interval) const;
  uint32_t field() const { return field_; }
  Color line() const { return line_; }
  Color fillColor() const { return fill_; }

 private:
  void addTo(uint32_t interval, T v);
  struct Level {
    uint32_t id;
    vector<T> history;  // oldest first
    vector<T> pending;
  };
  uint32_t field_;
  Color line_, fill_;
  const IntervalSet* set_;
  vector<Level> levels_;
};
typedef SeriesOf<uint64_t> Series;

template <class T>
class GraphOf {
 public:
  GraphOf(int kind, const IntervalSet& set);
  ~GraphOf();
  void addSeries(uint32_t field, Color line, Color fill);
  // Adds one value to every series; a plain value suits a graph of one
  // series fed from a record of its own.
  void add(T v);
  // Mode 0: to the data; else to `speed` when it is not 0.
  void rescale(int mode, uint64_t speed = 0);
  void draw(Canvas& canvas, bool compact) const;
  void setLinkUp(bool up) { linkUp_ = up; }
  bool linkUp() const { return linkUp_; }
  const AxisOf<T>& axis() const { return axis_; }
  const vector<SeriesOf<T>*>& series() const { return series_; }
  // The row height of a value on a canvas of `height` rows.
  uint64_t scaled(T v, int height) const;

 protected:
  AxisOf<T> axis_;
  vector<SeriesOf<T>*> series_;
  const IntervalSet* set_;
  bool linkUp_ = true;
};

// Bit rates (u64 fields 0 and 1) and packet rates (u32 fields) of an
// interface.
class Graph : public GraphOf<uint64_t> {
 public:
  // kind 0: bit rates; 1: packet rates.
  Graph(int kind, const IntervalSet& set) : GraphOf<uint64_t>(kind, set) {}
  void addSample(const zl::message& sample);
};

// Signed levels (a station's signal) on a fixed range: the axis keeps the
// range given, and the four intervals average signed.
class LevelGraph : public GraphOf<int32_t> {
 public:
  LevelGraph(int32_t minimum, int32_t maximum, const IntervalSet& set);
  // Each series takes the u32 value of its field, read as signed.
  void addSample(const zl::message& sample);
};

}  // namespace lcd
