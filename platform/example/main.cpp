// zexample: a small service for trying the bus (see example.h).
//   zexample [ENTRIES]    the table starts with ENTRIES objects (25)
#include <stdlib.h>

#include "platform/example/example.h"
#include "platform/qmsg/looper.h"

int main(int argc, char** argv) {
  unsigned entries = argc > 1 ? unsigned(strtoul(argv[1], nullptr, 10)) : 25;
  if (entries > 100000) entries = 100000;
  zl::Looper* loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  zexample::ExampleHandler* h = new zexample::ExampleHandler(entries);
  loop->addHandler(1, h);
  loop->run();
  delete h;
  delete loop;
  return 0;
}
