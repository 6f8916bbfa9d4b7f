// vorlink: the serial-to-TCP forwarder, bus service 168. Handler 1 is the
// table of forwardings (vor_table.h).
#include "core/ostream.h"
#include "platform/qmsg/looper.h"
#include "services/vorlink/logs.h"
#include "services/vorlink/vor_table.h"

int main() {
  zl::Looper* loop = new zl::Looper();
  vorlink::VorTable* table = new vorlink::VorTable();
  loop->addHandler(1, table);
  table->init();
  loop->setupLeave(1000);
  loop->run();
  loop->removeHandler(1);
  delete table;
  delete loop;
  return 0;
}
