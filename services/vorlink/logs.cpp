#include "services/vorlink/logs.h"

#include "core/iostream.h"
#include "platform/qmsg/lstream.h"

namespace vorlink {

namespace {
const unsigned kInfo[] = {45, 1, 0};
const unsigned kWarning[] = {45, 2, 0};
const unsigned kError[] = {45, 3, 0};
const unsigned kDebug[] = {45, 5, 0};
}  // namespace

// Made on first use, so the standard stream they echo to exists already.
ostream& infoLog() {
  static zl::lstream s(kInfo, &cerr);
  return s;
}

ostream& warnLog() {
  static zl::lstream s(kWarning, &cerr);
  return s;
}

ostream& errorLog() {
  static zl::lstream s(kError, &cerr);
  return s;
}

ostream& debugLog() {
  static zl::lstream s(kDebug, &cerr);
  return s;
}

}  // namespace vorlink
