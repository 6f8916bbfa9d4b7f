// SIGCHLD through a self-pipe: the signal handler only writes one byte;
// the loop reads the pipe and calls the reaper.
#pragma once

#include "core/function.h"

namespace qorvel {

// Installs the handler and registers the pipe with the loop's runner.
bool installSigchld(function<void()> reap);

}  // namespace qorvel
