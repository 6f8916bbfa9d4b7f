#include "services/vossa/logs.h"

#include "core/iostream.h"
#include "platform/qmsg/lstream.h"

namespace vossa {

namespace {
const unsigned kInfo[] = {64, 1, 0};
const unsigned kError[] = {64, 3, 0};
const unsigned kDebug[] = {64, 5, 0};
const unsigned kQuiet[] = {64, 5, 6, 0};
}  // namespace

// Made on first use, so the standard streams they echo to exist already.
ostream& infoLog() {
  static zl::lstream s(kInfo, &cout);
  return s;
}
ostream& errorLog() {
  static zl::lstream s(kError, &cerr);
  return s;
}
ostream& debugLog() {
  static zl::lstream s(kDebug, &cout);
  return s;
}
ostream& quietLog() {
  static zl::lstream s(kQuiet, nullptr);
  return s;
}

}  // namespace vossa
