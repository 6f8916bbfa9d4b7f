// The forwarder's log streams, topic 45: info (level 1), warning (2),
// error (3) and debug (5), each also echoed on standard error.
#pragma once

#include "core/ostream.h"

namespace vorlink {

ostream& infoLog();
ostream& warnLog();
ostream& errorLog();
ostream& debugLog();

}  // namespace vorlink
