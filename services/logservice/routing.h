// Routing of lines to targets (see inputs.h for the entry points the inputs
// use) and the rebuild after every change of actions and rules.
#pragma once

#include "services/logservice/inputs.h"

namespace logsvc {

// Recomputes every cached target list (through the rebuild hooks).
void rebuild();

}  // namespace logsvc
