// The neighbour discovery service `discovery`: bus service 10. Learns the
// LLDP and CDP neighbours of the Ethernet interfaces into the neighbour
// table (handler 1); the main handler (0) answers the capabilities.
#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "services/discovery/intake.h"
#include "services/discovery/main_handler.h"
#include "services/discovery/neighbours.h"

int main() {
  zl::Looper* loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  MainHandler* main = new MainHandler();
  loop->addHandler(0, main);
  NeighbourTable* table = new NeighbourTable();
  loop->addHandler(1, table);
  FrameIntake* intake = new FrameIntake(loop->runner(), *table);
  if (!intake->open()) {
    delete intake;
    loop->removeHandler(1);
    delete table;
    loop->removeHandler(0);
    delete main;
    delete loop;
    return 1;
  }
  cout << "run" << endl;
  loop->run();
  delete intake;
  loop->removeHandler(1);
  delete table;
  loop->removeHandler(0);
  delete main;
  delete loop;
  cout << "exit" << endl;
  return 0;
}
