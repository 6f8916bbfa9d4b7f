// The program's log streams (topic bandwidth-test), echoed to standard
// output. Passwords never go to them.
#pragma once

#include "core/ostream.h"

namespace qorvel {

ostream& infoLog();
ostream& warnLog();

}  // namespace qorvel
