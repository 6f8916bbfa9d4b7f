// The neighbour discovery service `discovery`: bus service 10. Learns the
// LLDP and CDP neighbours of the Ethernet interfaces into the neighbour
// table (handler 1).
#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "services/discovery/intake.h"
#include "services/discovery/neighbours.h"

int main() {
  zl::Looper* loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  NeighbourTable* table = new NeighbourTable();
  loop->addHandler(1, table);
  FrameIntake* intake = new FrameIntake(loop->runner(), *table);
  if (!intake->open()) {
    delete intake;
    loop->removeHandler(1);
    delete table;
    delete loop;
    return 1;
  }
  cout << "run" << endl;
  loop->run();
  delete intake;
  loop->removeHandler(1);
  delete table;
  delete loop;
  cout << "exit" << endl;
  return 0;
}
