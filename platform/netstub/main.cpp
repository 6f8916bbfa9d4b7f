// netstub: the network service (bus service 20) over the kernel of the
// network namespace it runs in. This file only wires the parts together:
//   [20,0] interfaces (links.h), [20,1] / [20,37] addresses (addrs.h),
//   [20,5] NAT rules (nat.h), [20,9] queues (queues.h), [20,17] settings
//   (settings.h), the tables kept in memory (memory_tables.h), the kernel
//   events (kernel_sync.h).
// Usage: netstub [--fixture FILE]   (fixture.h; config.h for the exclude list)
// Without root the service publishes read-only: no link changes, no NAT
// rules in the kernel.
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/netstub/addrs.h"
#include "platform/netstub/config.h"
#include "platform/netstub/fixture.h"
#include "platform/netstub/kernel_sync.h"
#include "platform/netstub/links.h"
#include "platform/netstub/memory_tables.h"
#include "platform/netstub/nat.h"
#include "platform/netstub/queues.h"
#include "platform/netstub/rtnl.h"
#include "platform/netstub/settings.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"

int main(int argc, char** argv) {
  string fixtureArg;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--fixture") == 0 && i + 1 < argc) {
      fixtureArg = argv[++i];
    } else {
      cerr << "usage: netstub [--fixture FILE]" << endl;
      return 2;
    }
  }
  bool writable = geteuid() == 0;
  if (!writable) cout << "netstub: not running as root: publishing read-only (no link changes, no NAT rules)" << endl;

  string errors;
  netstub::Config config = netstub::readConfig(zl::rootPath("/zelu/etc/netstub"), errors);
  if (!errors.empty()) cerr << errors.c_str();
  // The fixture: the argument as given, else the configured one or
  // /zelu/etc/netstub.fixture under the runtime root.
  string fixture = fixtureArg;
  if (fixture.empty()) {
    fixture = zl::rootPath(config.fixture.empty() ? "/zelu/etc/netstub.fixture" : config.fixture.c_str());
    if (config.fixture.empty() && access(fixture.c_str(), F_OK) != 0) fixture.clear();
  }

  netstub::Rtnl requests;
  if (!requests.open(false)) {
    cerr << "netstub: no rtnetlink socket" << endl;
    return 1;
  }
  zl::Looper* loop = new zl::Looper;
  netstub::LinkTable* links = new netstub::LinkTable(requests, config, writable);
  netstub::AddrTable* v4 = new netstub::AddrTable(AF_INET, *links);
  netstub::AddrTable* v6 = new netstub::AddrTable(AF_INET6, *links);
  netstub::Settings* settings = new netstub::Settings;
  settings->init();
  zl::Handler* nat = netstub::makeNatHandler(writable);
  netstub::QueueTable* queues = new netstub::QueueTable(requests, *links);
  vector<netstub::MemoryTable*> memory;
  for (unsigned i = 0; i < netstub::MEMORY_TABLE_COUNT; ++i) memory.push_back(new netstub::MemoryTable);

  // Every exit from here on goes through the deletes below, so the NAT
  // handler always takes its nft table with it.
  netstub::KernelSync* sync = new netstub::KernelSync(requests, *links, *v4, *v6, *queues);
  int rc = 0;
  string err;
  if (!sync->start()) {
    cerr << "netstub: cannot read the kernel's interfaces" << endl;
    rc = 1;
  } else if (!fixture.empty() && !netstub::loadFixture(fixture, *links, &err)) {
    cerr << "netstub: fixture: " << err << endl;
    rc = 1;
  } else {
    if (!fixture.empty()) links->flushNotices();
    loop->addHandler(0, links);
    loop->addHandler(1, v4);
    loop->addHandler(37, v6);
    loop->addHandler(5, nat);
    loop->addHandler(9, queues);
    loop->addHandler(17, settings);
    for (unsigned i = 0; i < netstub::MEMORY_TABLE_COUNT; ++i) loop->addHandler(netstub::MEMORY_TABLES[i], memory[i]);
    cout << "netstub up: " << links->count() << " interfaces" << endl;
    loop->run();

    for (unsigned i = 0; i < netstub::MEMORY_TABLE_COUNT; ++i) loop->removeHandler(netstub::MEMORY_TABLES[i]);
    loop->removeHandler(17);
    loop->removeHandler(9);
    loop->removeHandler(5);
    loop->removeHandler(37);
    loop->removeHandler(1);
    loop->removeHandler(0);
  }
  // The event socket leaves the loop's runner before the loop goes.
  delete sync;
  for (netstub::MemoryTable* t : memory) delete t;
  delete queues;
  delete nat;
  delete settings;
  delete v6;
  delete v4;
  delete links;
  delete loop;
  return rc;
}
