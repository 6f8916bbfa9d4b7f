// The UPS log streams: topic 42 with the levels info, warning, error and
// debug. Lines also go to standard output.
#pragma once

#include "core/ostream.h"

namespace ups {

ostream& infoLog();
ostream& warnLog();
ostream& errorLog();
ostream& debugLog();

}  // namespace ups
