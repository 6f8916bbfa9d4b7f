#include "services/qorvel/log.h"

#include "core/iostream.h"
#include "platform/qmsg/lstream.h"

namespace qorvel {

namespace {
const unsigned kInfo[] = {58, 1, 0};
const unsigned kWarning[] = {58, 2, 0};
}  // namespace

ostream& infoLog() {
  static zl::lstream s(kInfo, &cout);
  return s;
}

ostream& warnLog() {
  static zl::lstream s(kWarning, &cout);
  return s;
}

}  // namespace qorvel
