// Writes the stored history graphing starts from, for the drawing benchmark
// through the web front end: one interface ("ether1", id 1) holding the
// samples of a file of "time in out" lines (the lines bench/graph_bench.sh
// feeds rrdtool), and one interface rule graphing and storing every
// interface for every client. The files go below OMBRELIX_ROOT, where a
// graphing started with the same root loads them.
//   bench_graph_store SAMPLES_FILE
#include <stdio.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"
#include "services/graphing/circle.h"
#include "services/graphing/clock.h"

using namespace graphing;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench_graph_store SAMPLES_FILE\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "r");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  setRecording(true);
  CircleItem item(EntryKind::Traffic);
  long long t, in, out, first = -1;
  unsigned samples = 0;
  while (fscanf(f, "%lld %lld %lld", &t, &in, &out) == 3) {
    if (first < 0) first = t;
    item.addTraffic(int32_t(t - first + 1000), uint64_t(in), uint64_t(out), int32_t(t));
    ++samples;
  }
  fclose(f);

  zl::message rec;
  item.save(rec);
  rec.set(STD_NAME, string("ether1"));
  zl::Store data("/zelu/store/graphing/store/ifaces");
  data.setLog(true);
  if (!data.set(1, rec)) {
    fprintf(stderr, "cannot write the interface store\n");
    return 1;
  }
  // The rule: every interface (target 0), stored, every client (address 0).
  zl::message rule;
  rule.set(zl::be32_id(1), IPAddr{0});
  rule.set(zl::be32_id(2), IPAddr{0});
  rule.set(zl::bool_id(3), true);
  rule.set(STD_DISABLED, false);
  rule.set(zl::u32_id(4), 0u);
  zl::Store rules("/zelu/store/graphing/conf/ifaces");
  rules.setLog(true);
  if (!rules.set(1, rule)) {
    fprintf(stderr, "cannot write the interface rules\n");
    return 1;
  }
  printf("%u samples stored for ether1\n", samples);
  return 0;
}
