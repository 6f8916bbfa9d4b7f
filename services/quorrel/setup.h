// The service's tables made and restored in order: the program's wiring
// (main, or a test) calls this once at start.
#pragma once

#include "platform/qbox/cfgman.h"

namespace qt {

// Creates the five managers and the rule table (peer, store, local, remote,
// rule, conn), registers them (handlers 1-6), then binds their store files
// in that order and starts the restored objects' installs. The peer and conn
// callbacks belong to the session and connection code and are given by the
// caller.
void createTables(CfgMan::ChangeCb peerCallback, CfgMan::ChangeCb connCallback);

}  // namespace qt
