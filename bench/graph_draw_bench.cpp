// Drawing the four graphs of one interface: a year of five-minute In/Out
// byte counters (read from a file of "time in out" lines, the same lines
// bench/graph_bench.sh feeds rrdtool) goes into a data circle; then each run
// exports the four rings as the data table's ring-data reply, draws them and
// writes the four 500x170 GIFs into files, as the graph pages do per page
// view.
//   bench_graph_draw SAMPLES_FILE OUT_DIR [RUNS]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "bench/graph_samples.h"
#include "services/graphing/circle.h"
#include "services/graphing/clock.h"
#include "services/graphing/gif_writer.h"
#include "services/graphing/keys.h"
#include "services/graphing/render.h"

using namespace graphing;

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

const char* const kNames[4] = {"daily", "weekly", "monthly", "yearly"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_graph_draw SAMPLES_FILE OUT_DIR [RUNS]\n");
    return 2;
  }
  int runs = argc > 3 ? atoi(argv[3]) : 5;
  FILE* f = fopen(argv[1], "r");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  setRecording(true);
  CircleItem item(EntryKind::Traffic);
  unsigned samples = loadSamples(f, item);
  fclose(f);
  printf("%u samples loaded\n", samples);

  for (int r = 0; r < runs; ++r) {
    double s = now();
    size_t bytes = 0;
    for (unsigned ring = 1; ring <= 4; ++ring) {
      zl::message reply;
      vector<uint32_t> data;
      uint32_t n = item.exportRing(ring, item.wallTime - item.upTime, data);
      reply.set(K_RING_DATA, data);
      reply.set(K_RING_COUNT, n);
      reply.set(K_RING_SERIES, 2u);
      reply.set(K_RING_WALL, uint32_t(item.wallTime));
      reply.set(K_RING_TYPE, uint32_t(U_BITS));
      PaletteImage img = drawGraph(reply, ring, SRC_IFACE);
      string gif;
      writeGif(img, gif);
      bytes += gif.size();
      char path[512];
      snprintf(path, sizeof path, "%s/%s.gif", argv[2], kNames[ring - 1]);
      FILE* o = fopen(path, "w");
      if (!o || fwrite(gif.data(), 1, gif.size(), o) != gif.size() || fclose(o) != 0) {
        perror(path);
        return 1;
      }
    }
    double e = now();
    printf("run %d: four graphs drawn in %.6f s, %zu GIF bytes\n", r + 1, e - s, bytes);
  }
  return 0;
}
