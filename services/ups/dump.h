// The dump mode: the report layout of every USB power device, for support
// files.
#pragma once

namespace ups {

// Prints every device's reports; the exit status.
int dumpDevices();

}  // namespace ups
