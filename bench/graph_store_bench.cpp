// Writes the stored history graphing starts from, for the drawing benchmark
// through the web front end: the interface "ether1" holding the samples of
// a file of "time in out" lines (the lines bench/graph_bench.sh feeds
// rrdtool), and one interface rule graphing and storing every interface for
// every client. With COUNT above 1, COUNT - 1 other interfaces (ether2 ...,
// two samples each) come first and ether1 is the last one (id COUNT + 1),
// so its lookup by name meets all of them. The files go below
// OMBRELIX_ROOT, where a graphing started with the same root loads them.
//   bench_graph_store SAMPLES_FILE [COUNT]
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"
#include "bench/graph_samples.h"
#include "services/graphing/circle.h"
#include "services/graphing/clock.h"

using namespace graphing;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: bench_graph_store SAMPLES_FILE [COUNT]\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "r");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  setRecording(true);
  CircleItem item(EntryKind::Traffic);
  long long first = -1;
  unsigned samples = loadSamples(f, item, &first);
  fclose(f);

  unsigned count = argc == 3 ? unsigned(atoi(argv[2])) : 1;
  zl::Store data("/zelu/store/graphing/store/ifaces");
  data.setLog(true);
  data.setAutoSave(false);
  {
    CircleItem small(EntryKind::Traffic);
    small.addTraffic(1000, 0, 0, int32_t(first));
    small.addTraffic(1300, 1000, 1000, int32_t(first + 300));
    zl::message other;
    small.save(other);
    for (unsigned id = 2; id <= count; ++id) {
      other.set(STD_NAME, string("ether") + string(std::to_string(id).c_str()));
      data.set(id, other);
    }
  }
  zl::message rec;
  item.save(rec);
  rec.set(STD_NAME, string("ether1"));
  if (!data.set(count == 1 ? 1 : count + 1, rec) || !data.flush()) {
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
