/*
 * Keeps a fixed-length window of signed readings and draws the newest of them as bars standing on
 * the canvas's bottom edge.
 */
#include "services/lcd/level_graph.h"

namespace lcd {

LevelGraph::LevelGraph(int32_t minimum, int32_t maximum, Color line, Color fill, unsigned points)
    : minimum_(minimum), maximum_(maximum), line_(line), fill_(fill) {
  for (unsigned i = 0; i < points; ++i) history_.push_back(minimum);
}

void LevelGraph::add(int32_t v) {
  if (history_.empty()) return;
  history_.erase(history_.begin());
  history_.push_back(v);
}

int LevelGraph::scaled(int32_t v, int height) const {
  if (maximum_ <= minimum_ || height <= 0) return 0;
  if (v < minimum_) v = minimum_;
  if (v > maximum_) v = maximum_;
  // 64-bit arithmetic keeps the span and product from overflowing. For -100 to 0 on 51 rows, -50
  // gives 50 * 50 / 100 = 25.
  return int((int64_t(v) - minimum_) * (height - 1) / (int64_t(maximum_) - minimum_));
}

void LevelGraph::draw(Canvas& canvas) const {
  int height = canvas.height();
  // Width 160 gives 27 bars, the last at x = 156.
  size_t n = size_t((canvas.width() + 5) / 6);
  size_t skip = history_.size() > n ? history_.size() - n : 0;
  int x = 0;
  for (size_t i = skip; i < history_.size(); ++i, x += 6) {
    int h = scaled(history_[i], height);
    canvas.fillRect(x, height - h, 4, h, line_, fill_);
  }
}

}  // namespace lcd
