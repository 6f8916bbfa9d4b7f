// The graph servlet the process registers as handler 100 (under "/graphs"
// through webfront). Defined by the servlet's own file; it asks the data
// and rule handlers of this process with the commands of keys.h.
#pragma once

#include "platform/qmsg/handler.h"

namespace graphing {

zl::Handler* makeGraphServlet();

}  // namespace graphing
