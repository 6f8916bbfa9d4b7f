// The neighbour discovery service `discovery`: bus service 10. Announces
// the router with its own protocol, CDP and LLDP on the interfaces the
// network service selects, and learns the neighbours into the neighbour
// table (handler 1). Handler 5000 follows the interfaces, 0 is the main
// handler, 2 the packet packer table.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/looper.h"
#include "services/discovery/ifmgr.h"
#include "services/discovery/main_handler.h"
#include "services/discovery/neighbours.h"
#include "services/discovery/packer.h"

int main() {
  srand(unsigned(time(nullptr)) ^ unsigned(getpid()));
  zl::Looper* loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  InterfaceManager* ifm = new InterfaceManager();
  loop->addHandler(5000, ifm);
  NeighbourTable* table = new NeighbourTable();
  PackerTable* packer = new PackerTable();
  MainHandler* main = new MainHandler(loop->runner(), *ifm, *table, *packer);
  loop->addHandler(0, main);
  loop->addHandler(1, table);
  loop->addHandler(2, packer);
  Discovery& disc = main->discovery();
  table->onNeighboursGone = [packer](uint32_t ifId) { packer->reapply(ifId); };
  packer->findDev = [ifm](uint32_t id) -> const NetDev* { return ifm->find(id); };
  packer->findEntry = [&disc](uint32_t id) { return disc.entry(id); };
  packer->runTick = [&disc](uint32_t id) { disc.tickOne(id); };
  main->start();
  packer->init();
  loop->run();
  // The main handler first: its entries leave the table and the packer.
  loop->removeHandler(0);
  delete main;
  loop->removeHandler(2);
  delete packer;
  loop->removeHandler(1);
  delete table;
  loop->removeHandler(5000);
  delete ifm;
  delete loop;
  return 0;
}
