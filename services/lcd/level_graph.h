// LevelGraph: a signed level (a station's signal) over the last 55
// readings within a fixed range, drawn compact (a bar per reading) as the
// registration table's station buttons show it.
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "services/lcd/canvas.h"

namespace lcd {

class LevelGraph {
 public:
  // Readings are limited to [minimum, maximum]; the history starts full of
  // the minimum (a flat line at the bottom).
  LevelGraph(int32_t minimum, int32_t maximum, Color line, Color fill, unsigned points = 55);
  void add(int32_t v);
  const vector<int32_t>& history() const { return history_; }
  // The bar height of a reading on a canvas of `height` rows.
  int scaled(int32_t v, int height) const;
  // The newest ceil(width / 6) readings, a 4-pixel bar each, 6 apart.
  void draw(Canvas& canvas) const;

 private:
  int32_t minimum_, maximum_;
  Color line_, fill_;
  vector<int32_t> history_;  // oldest first
};

}  // namespace lcd
