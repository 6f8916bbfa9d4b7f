// libFuzzer target for handler 101's walk of the registration table: the
// input is a sequence of messages, each a u16 length (little-endian) and a
// flattened message, answered in order to the monitor's get-all requests
// (a reply carrying a cookie makes it ask for the next page). The table
// lives in this process: the loop is service 88 and a stand-in at handler 6
// answers. Nothing may crash, and the monitor's own pages must hold at most
// 0x4000 flattened bytes, in id order, each link once.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/handlers/link_monitor.h"
#include "tests/support/fuzz_root.h"

namespace {

// The registration table: answers commands 1 and 2, and get-alls with the
// queued pages (an error once they are used up).
class Registry : public zl::Handler {
 public:
  zl::message cmdGetAll(const zl::message&) override {
    ++asked;
    if (next >= pages.size()) return zl::errorMsg(ERR_NOTFOUND, "");
    return pages[next++];
  }
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == brisconf::LinkMonitor::CMD_START || cmd == brisconf::LinkMonitor::CMD_STOP) return zl::message();
    return zl::Handler::cmdUnknown(req, cmd);
  }
  vector<zl::message> pages;
  size_t next = 0;
  unsigned asked = 0;
};

struct World {
  zl::Looper loop;
  Registry registry;
  brisconf::ObjMap ifaces;
  brisconf::LinkMonitor* monitor = nullptr;
  World() {
    loop.addHandler(6, &registry);
    ifaces.bind({0x7ff0, 0});  // no such service: the radio comes by a notice below
    monitor = new brisconf::LinkMonitor(&ifaces);
    loop.addHandler(brisconf::LinkMonitor::NUMBER, monitor);
    zl::message radio;
    radio.set(STD_ID, 5u);
    radio.set(zl::u32_id(0x10001), 35u);
    radio.set(zl::u32_id(2001), 1u);
    zl::message notice;
    notice.set(STD_LIST, vector<zl::message>{radio});
    ifaces.cmdUnknown(notice, CMD_NOTIFY);
    if (monitor->radio() != 5) abort();
  }
};

World* world() {
  static World* w = [] {
    testsupport::useFuzzRoot("brisconf-fuzz");
    setenv("ZL_SERVICE", "88", 1);
    return new World;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World* w = world();
  w->registry.pages.clear();
  w->registry.next = 0;
  w->registry.asked = 0;
  for (size_t at = 0; at + 2 <= size && w->registry.pages.size() < 64;) {
    size_t len = data[at] | (size_t(data[at + 1]) << 8);
    at += 2;
    if (len > size - at) len = size - at;
    zl::message m;
    if (m.unflatten(data + at, unsigned(len))) w->registry.pages.push_back(m);
    at += len;
  }
  zl::Subscription sub;
  w->monitor->subscriptionAdded(sub);
  // Command 1, then the pages back to back until a reply without a cookie
  // (or an error) ends the walk. The round bound only keeps a broken walk
  // from hanging the run.
  for (unsigned round = 0; round < 100000 && (w->registry.asked == 0 || w->monitor->asking()); ++round)
    w->loop.runner().runOnce(0);
  if (w->monitor->asking()) abort();
  uint32_t cookie = 0xffffffffu, last = 0;
  bool first = true;
  for (unsigned page = 0; page < 10000; ++page) {
    zl::message q;
    if (cookie != 0xffffffffu) q.set(STD_COOKIE, cookie);
    zl::message r = w->monitor->cmdGetAll(q);
    if (zl::isError(r)) abort();
    unsigned bytes = 0;
    if (const vector<zl::message>* list = r.find(STD_LIST))
      for (const zl::message& e : *list) {
        bytes += unsigned(e.flatten().size());
        uint32_t id = e.get(STD_ID, 0u);
        if (!first && id <= last) abort();
        first = false;
        last = id;
      }
    if (bytes > brisconf::LinkMonitor::PAGE_BYTES) abort();
    cookie = r.get(STD_COOKIE, 0xffffffffu);
    if (cookie == 0xffffffffu) break;
  }
  w->monitor->subscriptionRemoved(sub);
  return 0;
}
