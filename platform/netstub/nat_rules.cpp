// The NAT rule table: for now an in-memory table that takes the writes.
#include "platform/netstub/nat.h"
#include "platform/qbox/amap.h"

namespace netstub {

zl::Handler* makeNatHandler(bool) {
  AMap* rules = new AMap(nullptr, 1, 0xfffffffeu);
  rules->init();
  return rules;
}

}  // namespace netstub
