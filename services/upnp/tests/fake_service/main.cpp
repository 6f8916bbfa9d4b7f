// upnp_fake_service: stands in for the services the UPnP program asks (the
// network service 20 with its devices [20,0], addresses [20,1] and NAT
// rules [20,5]; the identity service 65; the disk service 79). Run with
// ZL_SERVICE=<number>; handlers 0 to 15 are scripted tables (scripted.h),
// except [20,5], which is the NAT stand-in.
#include <stdlib.h>
#include <string.h>

#include "platform/qmsg/looper.h"
#include "services/upnp/tests/fake_service/scripted.h"

namespace {

// The service's own path [service] reaches the looper: its record commands
// go to handler 0.
class Loop : public zl::Looper {
 public:
  Loop() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  zl::message cmdGet(const zl::message& req) override { return getHandler(0)->cmdGet(req); }
  zl::message cmdSet(const zl::message& req) override { return getHandler(0)->cmdSet(req); }
};

}  // namespace

int main() {
  const char* service = getenv("ZL_SERVICE");
  bool network = service && strcmp(service, "20") == 0;
  zl::Looper* loop = new Loop;
  enum { HANDLERS = 16 };
  zl::Handler* handlers[HANDLERS];
  for (unsigned i = 0; i < HANDLERS; ++i) {
    if (network && i == 5) {
      handlers[i] = upnpfake::makeNatHandler();
    } else {
      upnpfake::Scripted* s = new upnpfake::Scripted;
      s->init();
      handlers[i] = s;
    }
    loop->addHandler(i, handlers[i]);
  }
  loop->run();
  for (unsigned i = 0; i < HANDLERS; ++i) {
    loop->removeHandler(i);
    delete handlers[i];
  }
  delete loop;
  return 0;
}
