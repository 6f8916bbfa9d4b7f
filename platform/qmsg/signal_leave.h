// Leaving the loop on SIGINT and SIGTERM, for programs that stop their parts
// in order once run() returns. Nothing is installed unless the program asks.
#pragma once

#include "platform/qmsg/looper.h"

namespace zl {

// Installs handlers of SIGINT and SIGTERM that only note the signal. A signal
// interrupts the loop's wait; before the next one the loop sees the note and
// leaves, with a zero-delay timer so that it does not sleep first.
void leaveOnSignals(Looper& looper);

// The signal that made the loop leave (0: none came).
int caughtSignal();

}  // namespace zl
