// Asking services to leave through the bus.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace procman {

// Sends the shutdown command to [service] of each of `services` at once,
// from a client-only bus endpoint under the runtime root `root`, and waits
// at most `waitMs` for the answers. Result i is 1 when the command reached
// services[i] (answered, or written to its socket without an answer in
// time), 0 when it could not be delivered (nobody listens there): the
// caller then falls back to SIGTERM.
vector<unsigned char> sendBusShutdown(const string& root, const vector<unsigned>& services,
                                      unsigned waitMs);

// Closes the bus endpoint (its socket file goes away).
void closeBus();

}  // namespace procman
