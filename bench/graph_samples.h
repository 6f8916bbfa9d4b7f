// Shared by the graphing benchmarks: a year of five-minute In/Out byte
// counters read from a file of "time in out" lines (the lines
// bench/graph_bench.sh feeds rrdtool) into a data circle.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "services/graphing/circle.h"

namespace graphing {

// Adds every sample of the file to item; returns how many were read, and
// sets *firstTime (when given) to the time of the first line.
inline unsigned loadSamples(FILE* f, CircleItem& item, long long* firstTime = nullptr) {
  long long t, in, out, first = -1;
  unsigned samples = 0;
  while (fscanf(f, "%lld %lld %lld", &t, &in, &out) == 3) {
    if (first < 0) first = t;
    item.addTraffic(int32_t(t - first + 1000), uint64_t(in), uint64_t(out), int32_t(t));
    ++samples;
  }
  if (firstTime) *firstTime = first;
  return samples;
}

}  // namespace graphing
