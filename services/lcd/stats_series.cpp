/*
 * Turns a stream of samples into graphs at several time resolutions. A sample enters through add
 * or addSample and goes to the first interval of each series; addTo then averages full batches
 * into the following interval. rescale fits the axis to the current interval's histories, and draw
 * places values on that axis through scaled. draw does not rescale, so the axis is only as fresh
 * as the last rescale. Graphs and series keep a pointer to their IntervalSet, which must outlive
 * them and whose current interval they share.
 */
#include "services/lcd/stats_series.h"

#include <stdio.h>

#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"

namespace lcd {

IntervalSet& IntervalSet::get() {
  static IntervalSet* set = [] {
    IntervalSet* s = new IntervalSet;
    // Order matters: the first interval takes the raw samples and next() follows the list. Each
    // plot spans (points - 1) * step = 162 pixels: 54 * 3, 27 * 6, 27 * 6 and 18 * 9. At one
    // sample a second, an "Hour" point averages 300 s, a "Daily" one 3600 s and a "Weekly" one
    // 86400 s.
    s->addInterval(55, 1, 300, 3, "Min");
    s->addInterval(28, 2, 12, 6, "Hour");
    s->addInterval(28, 3, 24, 6, "Daily");
    s->addInterval(19, 4, 0, 9, "Weekly");
    s->addMark(1, 24);
    s->addMark(2, 3);
    s->addMark(2, 15);
    s->addMark(3, 3);
    s->addMark(3, 15);
    s->addMark(4, 4);
    s->addMark(4, 11);
    return s;
  }();
  return *set;
}

void IntervalSet::addInterval(unsigned points, uint32_t id, unsigned ratio, int step, const char* name) {
  Interval i;
  i.id = id;
  i.points = points;
  i.ratio = ratio;
  i.step = step;
  i.name = name;
  list_.push_back(i);
}

// Marks are kept in pixels: point 24 of interval 1 becomes 24 * 3 = 72. The interval must already
// be in the list, or the mark is dropped.
void IntervalSet::addMark(uint32_t id, unsigned point) {
  for (Interval& i : list_)
    if (i.id == id && point <= i.points) i.marks.push_back(int(point) * i.step);
}

const Interval* IntervalSet::find(uint32_t id) const {
  for (const Interval& i : list_)
    if (i.id == id) return &i;
  return nullptr;
}

const Interval* IntervalSet::next(uint32_t id) const {
  for (size_t n = 0; n + 1 < list_.size(); ++n)
    if (list_[n].id == id) return &list_[n + 1];
  return nullptr;
}

const char* axisUnit(int kind, int exponent) {
  static const char* const bits[4] = {"bps", "kbps", "Mbps", "Gbps"};
  static const char* const packets[4] = {"pps", "kpps", "Mpps", "Gpps"};
  int i = exponent / 3;
  if (i < 0 || i > 3) return "";
  if (kind == 0) return bits[i];
  if (kind == 1) return packets[i];
  return "";
}

namespace {

// Sums of a consolidation: 64-bit, signed for signed values.
template <class T>
struct SumOf {
  typedef uint64_t type;
};
template <>
struct SumOf<int32_t> {
  typedef int64_t type;
};

}  // namespace

template <class T>
SeriesOf<T>::SeriesOf(uint32_t field, Color line, Color fill, const IntervalSet& set, T minimum)
    : field_(field), line_(line), fill_(fill), set_(&set) {
  for (const Interval& i : set.intervals()) {
    Level l;
    l.id = i.id;
    l.history.resize(i.points, minimum);
    levels_.push_back(l);
  }
}

template <class T>
const vector<T>& SeriesOf<T>::history(uint32_t interval) const {
  for (const Level& l : levels_)
    if (l.id == interval) return l.history;
  return levels_[0].history;
}

template <class T>
void SeriesOf<T>::addTo(uint32_t interval, T v) {
  const Interval* iv = set_->find(interval);
  if (!iv) return;
  for (Level& l : levels_) {
    if (l.id != interval) continue;
    // One value out for each one in keeps the length fixed, so an index stays tied to the same x
    // in the plot.
    if (!l.history.empty()) {
      l.history.erase(l.history.begin());
      l.history.push_back(v);
    }
    if (iv->ratio == 0) return;
    l.pending.push_back(v);
    if (l.pending.size() < iv->ratio) return;
    typename SumOf<T>::type sum = 0;
    for (T p : l.pending) sum += p;
    l.pending.clear();
    const Interval* nx = set_->next(interval);
    // pending held exactly ratio values, so this is their true mean, truncated towards zero. The
    // recursion climbs one level at a time and stops at the interval with ratio 0.
    if (nx) addTo(nx->id, T(sum / typename SumOf<T>::type(iv->ratio)));
    return;
  }
}

template <class T>
GraphOf<T>::GraphOf(int kind, const IntervalSet& set) : set_(&set) {
  axis_.kind = kind;
}

template <class T>
GraphOf<T>::~GraphOf() {
  for (SeriesOf<T>* s : series_) delete s;
}

template <class T>
void GraphOf<T>::addSeries(uint32_t field, Color line, Color fill) {
  // The new history is filled with the axis minimum, so the minimum has to be set before series
  // are added.
  series_.push_back(new SeriesOf<T>(field, line, fill, *set_, axis_.minimum));
}

template <class T>
void GraphOf<T>::add(T v) {
  for (SeriesOf<T>* s : series_) s->add(v);
}

void Graph::addSample(const zl::message& sample) {
  for (Series* s : series_) {
    // A field absent from the sample counts as 0, so every series still advances by one point and
    // they stay aligned in time.
    if (axis_.kind == 0 && s->field() <= 1)
      s->add(sample.get(zl::u64_id(s->field()), uint64_t(0)));
    else
      s->add(sample.get(zl::u32_id(s->field()), 0u));
  }
}

LevelGraph::LevelGraph(int32_t minimum, int32_t maximum, const IntervalSet& set) : GraphOf<int32_t>(2, set) {
  axis_.minimum = minimum;
  axis_.maximum = maximum;
}

void LevelGraph::addSample(const zl::message& sample) {
  // The cast restores the sign: 0xffffffc4 becomes -60.
  for (SeriesOf<int32_t>* s : series_) s->add(int32_t(sample.get(zl::u32_id(s->field()), 0u)));
}

template <class T>
void GraphOf<T>::rescale(int mode, uint64_t speed) {
  if (mode != 0) {
    if (speed) axis_.maximum = T(speed);
    return;
  }
  // The first value replaces m whatever its sign; otherwise a history of negative levels would
  // report 0 as its peak.
  T m = 0;
  bool any = false;
  for (const SeriesOf<T>* s : series_)
    for (T v : s->history(set_->current()))
      if (!any || v > m) {
        m = v;
        any = true;
      }
  int e = 0;
  for (T t = m; t >= 10; t /= 10) ++e;
  // Picks the smallest top of 4 * k * 10^j above the peak. For m = 950, e is 2: j = 1 offers 40,
  // 80 and 200, j = 2 offers 400, 800 and then 2000, which gives multiplier 5, exponent 2 and four
  // steps of 500.
  for (int j = e - 1; j <= e + 1; ++j) {
    if (j < 0) continue;
    uint64_t p = 1;
    for (int n = 0; n < j; ++n) p *= 10;
    for (int k : {1, 2, 5}) {
      uint64_t top = 4 * uint64_t(k) * p;
      if (m < T(0) || uint64_t(m) < top) {
        axis_.multiplier = k;
        axis_.exponent = j;
        axis_.maximum = T(top);
        return;
      }
    }
  }
}

template <class T>
uint64_t GraphOf<T>::scaled(T v, int height) const {
  if (axis_.maximum <= axis_.minimum || height <= 0) return 0;
  if (v < axis_.minimum) v = axis_.minimum;
  if (v > axis_.maximum) v = axis_.maximum;
  // Differences of sign-extended values are exact modulo 2^64, and both
  // are at least 0 here.
  uint64_t span = uint64_t(axis_.maximum) - uint64_t(axis_.minimum);
  // The product can pass 64 bits for large rates, hence the 128-bit type. The result runs from 0
  // to height - 1: 500 on an axis of 0 to 2000 with height 101 gives 500 * 100 / 2000 = 25.
  unsigned __int128 h = (unsigned __int128)(uint64_t(v) - uint64_t(axis_.minimum)) * unsigned(height - 1);
  return uint64_t(h / span);
}

template <class T>
void GraphOf<T>::draw(Canvas& canvas, bool compact) const {
  int height = canvas.height(), width = canvas.width();
  if (compact) {
    if (!linkUp_) {
      canvas.drawLine(0, height - 1, width - 1, height - 1, color(kGrid));
      return;
    }
    // Bars are 4 pixels wide every 6, and the count is rounded up: a width of 160 gives 27, so the
    // newest 27 of 55 points are drawn. The compact form uses the first interval, whichever one is
    // current.
    unsigned n = unsigned((width + 5) / 6);
    for (const SeriesOf<T>* s : series_) {
      const vector<T>& h = s->history(set_->intervals()[0].id);
      unsigned skip = h.size() > n ? unsigned(h.size()) - n : 0;
      int x = 0;
      for (unsigned i = skip; i < h.size(); ++i, x += 6) {
        int ph = int(scaled(h[i], height));
        canvas.fillRect(x, height - ph, 4, ph, s->line(), s->fillColor());
      }
    }
    return;
  }
  const Interval* iv = set_->find(set_->current());
  int c = (height - 1) / 4;
  for (int i = 1; i <= 4; ++i) canvas.drawLine(0, height - i * c - 1, width - 1, height - i * c - 1, color(kGrid));
  if (iv)
    for (int m : iv->marks) canvas.drawLine(m, 0, m, height, color(kGrid));
  for (const SeriesOf<T>* s : series_) {
    int px = 0, py = height - 1, x = 0;
    for (T v : s->history(set_->current())) {
      int y = height - 1 - int(scaled(v, height));
      // The fillColor stroke goes first so that the segment's smooth line lands on top of it.
      canvas.drawLine(x, y, px, py, s->fillColor(), true);
      canvas.drawSmoothLine(x, y, px, py, s->line());
      px = x + 1;
      py = y;
      x += iv ? iv->step : 1;
    }
  }
  if (!linkUp_) canvas.drawTextAt("no link", color(kNameText), nullptr, 97, 115);
  // The exponent is split between number and unit: multiplier 2 with exponent 4 gives p = 10 and
  // labels 20, 40, 60 and 80 kbps.
  int p = 1;
  for (int n = 0; n < axis_.exponent % 3; ++n) p *= 10;
  for (int i = 1; i <= 4; ++i) {
    char label[48];
    snprintf(label, sizeof(label), "%d%s", i * axis_.multiplier * p, axisUnit(axis_.kind, axis_.exponent));
    canvas.drawTextAt(label, color(kCommentText), nullptr, height - i * c + c / 2 - 1, 2);
  }
}

// The template bodies are in this source file, so a further value type needs its own instantiation
// here to link.
template class SeriesOf<uint64_t>;
template class SeriesOf<int32_t>;
template class GraphOf<uint64_t>;
template class GraphOf<int32_t>;

}  // namespace lcd
