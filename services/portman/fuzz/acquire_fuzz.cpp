// Acquire (1), release (2) and disconnections from any bytes: the input is
// a flattened message whose STD_LIST holds requests (SYS_CMD picks the
// command, SYS_FROM the requester), applied in order to a table of three
// ports with one, two and four channels. After every request the in-use
// flag must match the channels held by owners that asked for it.
#include <stddef.h>
#include <stdint.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"
#include "services/portman/port_table.h"
#include "tests/support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::useFuzzRoot("portman-fuzz");
  zl::message in;
  if (!in.unflatten(data, unsigned(size))) return 0;
  const vector<zl::message>* list = in.find(STD_LIST);
  if (!list || list->size() > 256) return 0;
  portman::PortMan table;
  const unsigned channels[] = {1, 2, 4};
  for (unsigned n : channels) {
    portman::Port* p = new portman::Port();
    p->inactive = false;
    for (unsigned c = 0; c < n; ++c) {
      portman::Channel ch;
      ch.number = c;
      ch.path = "/nonexistent";
      p->channels.push_back(ch);
    }
    if (!table.add(p, false)) delete p;
  }
  for (const zl::message& r : *list) {
    uint32_t cmd = r.get(SYS_CMD, 0u);
    if (cmd == CMD_DISCONNECTED)
      table.cmdDisconnected(r);
    else if (cmd == 1 || cmd == 2)
      table.cmdUnknown(r, cmd);
    for (const Object* o : table.objects()) {
      const portman::Port* p = static_cast<const portman::Port*>(o);
      if (p->inUse != p->autoReleaseHeld()) __builtin_trap();
    }
  }
  return 0;
}
