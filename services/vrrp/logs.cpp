#include "services/vrrp/logs.h"

#include "core/iostream.h"
#include "platform/qmsg/lstream.h"

namespace vrrp {

namespace {
const unsigned kInfo[] = {62, 1, 0};
const unsigned kWarning[] = {62, 2, 0};
}  // namespace

// Made on first use, so the standard stream they echo to exists already.
ostream& infoLog() {
  static zl::lstream s(kInfo, &cout);
  return s;
}

ostream& warnLog() {
  static zl::lstream s(kWarning, &cout);
  return s;
}

}  // namespace vrrp
