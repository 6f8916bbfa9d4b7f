// Asking a service to leave through the bus.
#pragma once

namespace procman {

// Sends the shutdown command one-way to [service]; false when it could not
// be delivered (the caller then falls back to SIGTERM).
bool sendBusShutdown(unsigned service);

}  // namespace procman
