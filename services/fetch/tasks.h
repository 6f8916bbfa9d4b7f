// The task of a scheme.
#pragma once

#include "services/fetch/task.h"

namespace fetch {

// The task for spec.uri.scheme, null for a scheme without one.
Get* makeTask(zl::Handler* owner, TaskSpec&& spec);

}  // namespace fetch
