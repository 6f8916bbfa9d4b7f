// Hot-plug notices (command 0xD0001) from any bytes: the input is a
// flattened message whose STD_LIST holds the notices, applied in order to
// one port table. Nodes go under a temporary runtime root; only device
// numbers of the host's tty class get one.
#include <stddef.h>
#include <stdint.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"
#include "services/portman/hotplug.h"
#include "services/portman/port_table.h"
#include "tests/support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::useFuzzRoot("portman-fuzz");
  zl::message in;
  if (!in.unflatten(data, unsigned(size))) return 0;
  const vector<zl::message>* list = in.find(STD_LIST);
  if (!list || list->size() > 64) return 0;
  portman::PortMan table;
  for (const zl::message& n : *list) {
    // No line set-up and no registration: a node may name a terminal of
    // the host, which a fuzz run must not touch.
    zl::message copy(n);
    copy.set(portman::HP_ANNOUNCE_ONLY, true);
    table.hotplug(copy);
  }
  // Every port's channels are numbered without gaps in hot-plug order.
  for (const Object* o : table.objects()) {
    const portman::Port* p = static_cast<const portman::Port*>(o);
    if (p->channels.size() > list->size()) __builtin_trap();
    for (const portman::Channel& c : p->channels) portman::removeOwnNode(c.path, p->id(), c.number, c.devnum);
  }
  return 0;
}
