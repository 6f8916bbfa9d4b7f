#include "services/ups/logs.h"

#include "core/iostream.h"
#include "platform/qmsg/lstream.h"

namespace ups {

namespace {
const unsigned kInfo[] = {42, 1, 0};
const unsigned kWarning[] = {42, 2, 0};
const unsigned kError[] = {42, 3, 0};
const unsigned kDebug[] = {42, 5, 0};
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
ostream& errorLog() {
  static zl::lstream s(kError, &cout);
  return s;
}
ostream& debugLog() {
  static zl::lstream s(kDebug, &cout);
  return s;
}

}  // namespace ups
