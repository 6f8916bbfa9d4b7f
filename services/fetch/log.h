// The fetch tool's log streams (its topic with the info and debug levels).
#pragma once

#include "platform/qmsg/lstream.h"

namespace fetch {

zl::lstream& logInfo();
zl::lstream& logDebug();

}  // namespace fetch
