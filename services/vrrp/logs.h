// The program's log streams (topic 62): info and warning lines, each also
// echoed on standard output.
#pragma once

#include "core/ostream.h"

namespace vrrp {

ostream& infoLog();
ostream& warnLog();

}  // namespace vrrp
