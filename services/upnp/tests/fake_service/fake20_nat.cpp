// Placeholder of the NAT rule stand-in [20,5]: a plain scripted table.
#include "services/upnp/tests/fake_service/scripted.h"

namespace upnpfake {

zl::Handler* makeNatHandler() {
  Scripted* s = new Scripted;
  s->init();
  return s;
}

}  // namespace upnpfake
