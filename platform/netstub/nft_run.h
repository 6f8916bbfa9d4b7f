// Runs the nft program on one JSON batch: nft is started with execv and a
// fixed argument vector (no shell), the batch goes to its standard input.
#pragma once

#include "core/string.h"

namespace netstub {

// Runs `nft -j -e -a -f -` with `batch` as input and waits for it (bounded).
// True when nft ended with status 0. `echo` gets its standard output (the
// batch echoed back with the handles the kernel gave), `error` its error
// text (or why nft could not run).
bool nftRun(const string& batch, string* echo, string* error);

}  // namespace netstub
