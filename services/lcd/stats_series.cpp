#include "services/lcd/stats_series.h"

#include <stdio.h>

#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"

namespace lcd {

IntervalSet& IntervalSet::get() {
  static IntervalSet* set = [] {
    IntervalSet* s = new IntervalSet;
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

Series::Series(uint32_t field, Color line, Color fill, const IntervalSet& set, uint64_t minimum)
    : field_(field), line_(line), fill_(fill), set_(&set) {
  for (const Interval& i : set.intervals()) {
    Level l;
    l.id = i.id;
    l.history.resize(i.points, minimum);
    levels_.push_back(l);
  }
}

const vector<uint64_t>& Series::history(uint32_t interval) const {
  for (const Level& l : levels_)
    if (l.id == interval) return l.history;
  return levels_[0].history;
}

void Series::addTo(uint32_t interval, uint64_t v) {
  const Interval* iv = set_->find(interval);
  if (!iv) return;
  for (Level& l : levels_) {
    if (l.id != interval) continue;
    if (!l.history.empty()) {
      l.history.erase(l.history.begin());
      l.history.push_back(v);
    }
    if (iv->ratio == 0) return;
    l.pending.push_back(v);
    if (l.pending.size() < iv->ratio) return;
    uint64_t sum = 0;
    for (uint64_t p : l.pending) sum += p;
    l.pending.clear();
    const Interval* nx = set_->next(interval);
    if (nx) addTo(nx->id, sum / iv->ratio);
    return;
  }
}

Graph::Graph(int kind, const IntervalSet& set) : set_(&set) { axis_.kind = kind; }

Graph::~Graph() {
  for (Series* s : series_) delete s;
}

void Graph::addSeries(uint32_t field, Color line, Color fill) {
  series_.push_back(new Series(field, line, fill, *set_, axis_.minimum));
}

void Graph::addSample(const zl::message& sample) {
  for (Series* s : series_) {
    if (axis_.kind == 0 && s->field() <= 1)
      s->add(sample.get(zl::u64_id(s->field()), uint64_t(0)));
    else
      s->add(sample.get(zl::u32_id(s->field()), 0u));
  }
}

void Graph::rescale(int mode, uint64_t speed) {
  if (mode != 0) {
    if (speed) axis_.maximum = speed;
    return;
  }
  uint64_t m = 0;
  for (const Series* s : series_)
    for (uint64_t v : s->history(set_->current()))
      if (v > m) m = v;
  int e = 0;
  for (uint64_t t = m; t >= 10; t /= 10) ++e;
  for (int j = e - 1; j <= e + 1; ++j) {
    if (j < 0) continue;
    uint64_t p = 1;
    for (int n = 0; n < j; ++n) p *= 10;
    for (int k : {1, 2, 5}) {
      uint64_t top = 4 * uint64_t(k) * p;
      if (m < top) {
        axis_.multiplier = k;
        axis_.exponent = j;
        axis_.maximum = top;
        return;
      }
    }
  }
}

uint64_t Graph::scaled(uint64_t v, int height) const {
  if (axis_.maximum <= axis_.minimum || height <= 0) return 0;
  if (v < axis_.minimum) v = axis_.minimum;
  if (v > axis_.maximum) v = axis_.maximum;
  unsigned __int128 h = (unsigned __int128)(v - axis_.minimum) * unsigned(height - 1);
  return uint64_t(h / (axis_.maximum - axis_.minimum));
}

void Graph::draw(Canvas& canvas, bool compact) const {
  int height = canvas.height(), width = canvas.width();
  if (compact) {
    if (!linkUp_) {
      canvas.drawLine(0, height - 1, width - 1, height - 1, color(kGrid));
      return;
    }
    unsigned n = unsigned((width + 5) / 6);
    for (const Series* s : series_) {
      const vector<uint64_t>& h = s->history(set_->intervals()[0].id);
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
  for (const Series* s : series_) {
    int px = 0, py = height - 1, x = 0;
    for (uint64_t v : s->history(set_->current())) {
      int y = height - 1 - int(scaled(v, height));
      canvas.drawLine(x, y, px, py, s->fillColor(), true);
      canvas.drawSmoothLine(x, y, px, py, s->line());
      px = x + 1;
      py = y;
      x += iv ? iv->step : 1;
    }
  }
  if (!linkUp_) canvas.drawTextAt("no link", color(kNameText), nullptr, 97, 115);
  int p = 1;
  for (int n = 0; n < axis_.exponent % 3; ++n) p *= 10;
  for (int i = 1; i <= 4; ++i) {
    char label[48];
    snprintf(label, sizeof(label), "%d%s", i * axis_.multiplier * p, axisUnit(axis_.kind, axis_.exponent));
    canvas.drawTextAt(label, color(kCommentText), nullptr, height - i * c + c / 2 - 1, 2);
  }
}

}  // namespace lcd
