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

struct Axis {
  int kind = 0;        // 0 bit rate, 1 packet rate, 2 signal level
  int multiplier = 1;  // 1, 2 or 5
  int exponent = 1;
  uint64_t minimum = 0;
  uint64_t maximum = 1;
  int steps = 4;
};

// The unit of an axis label ("bps", "kbps", ... by kind and exponent / 3).
const char* axisUnit(int kind, int exponent);

class Series {
 public:
  Series(uint32_t field, Color line, Color fill, const IntervalSet& set, uint64_t minimum);
  void add(uint64_t v) { addTo(set_->intervals()[0].id, v); }
  const vector<uint64_t>& history(uint32_t interval) const;
  uint32_t field() const { return field_; }
  Color line() const { return line_; }
  Color fillColor() const { return fill_; }

 private:
  void addTo(uint32_t interval, uint64_t v);
  struct Level {
    uint32_t id;
    vector<uint64_t> history;  // oldest first
    vector<uint64_t> pending;
  };
  uint32_t field_;
  Color line_, fill_;
  const IntervalSet* set_;
  vector<Level> levels_;
};

class Graph {
 public:
  // kind 0: bit rates (u64 fields 0 and 1); 1: packet rates (u32 fields).
  Graph(int kind, const IntervalSet& set);
  ~Graph();
  void addSeries(uint32_t field, Color line, Color fill);
  void addSample(const zl::message& sample);
  // Mode 0: to the data; else to `speed` when it is not 0.
  void rescale(int mode, uint64_t speed = 0);
  void draw(Canvas& canvas, bool compact) const;
  void setLinkUp(bool up) { linkUp_ = up; }
  bool linkUp() const { return linkUp_; }
  const Axis& axis() const { return axis_; }
  const vector<Series*>& series() const { return series_; }
  // The row height of a value on a canvas of `height` rows.
  uint64_t scaled(uint64_t v, int height) const;

 private:
  Axis axis_;
  vector<Series*> series_;
  const IntervalSet* set_;
  bool linkUp_ = true;
};

}  // namespace lcd
