// The certificate manager's log streams, all on its own topic 64: info
// (echoed on cout), error (echoed on cerr), debug (echoed on cout) and a
// quiet debug stream without echo.
#pragma once

#include "core/ostream.h"

namespace vossa {

ostream& infoLog();
ostream& errorLog();
ostream& debugLog();
ostream& quietLog();

}  // namespace vossa
