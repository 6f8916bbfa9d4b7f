// libFuzzer target for a table mirror: the input is a flattened message used
// as the owner's notice; before it arrives, every listed object with an even
// u32 field 1 gets a queued local change and every other one a queued
// removal, so notices meet overlays, and the queued writes fail (the owner
// does not exist) and roll back. Nothing may crash, and no object marked
// removed may be held afterwards.
#include <stdio.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/mirror/objmap.h"
#include "tests/support/fuzz_root.h"

namespace {

const zl::u32_id F1(1);

void noop(void*) {}

struct World {
  zl::Looper loop;
  brisconf::ObjMap table;
  int dummy = 0;
  World() {
    table.setFilter([](const zl::message& o) { return o.get(F1, 1u) != 0; });
    table.bind({0x7ff0, 1});  // no such service: reloads and writes fail at once
    table.listen(&noop, &dummy);
  }
};

World* world() {
  static World* w = [] {
    testsupport::useFuzzRoot("brisconf-fuzz");
    return new World;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zl::message notice;
  if (!notice.unflatten(data, unsigned(size))) return 0;
  World* w = world();
  brisconf::RequestIdentity who;
  if (const vector<zl::message>* list = notice.find(STD_LIST)) {
    for (const zl::message& o : *list) {
      uint32_t id = o.get(STD_ID, 0xffffffffu);
      if (id == 0xffffffffu || !w->table.find(id)) continue;
      zl::message fields = o;
      fields.remove(STD_REMOVED);
      if (o.get(F1, 0u) % 2 == 0)
        w->table.setObject(who, id, fields, nullptr, false);
      else
        w->table.removeObject(who, id, nullptr);
    }
  }
  w->table.handleCmd(notice, CMD_NOTIFY);
  w->table.flushPending();
  for (int i = 0; i < 4; ++i) w->loop.runner().runOnce(0);
  for (const auto& e : w->table.objects())
    if (e.second.get(STD_REMOVED, 0u) != 0) abort();
  w->table.takeFailures();
  return 0;
}
