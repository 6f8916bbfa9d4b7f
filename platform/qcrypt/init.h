// Process-wide set-up of the crypto layer and access to libcrypto's error
// queue, which libqcrypt shares with every direct OpenSSL caller.
#pragma once

#include "core/ostream.h"

namespace qcrypt {

// Registers the algorithms without reading any OpenSSL configuration file and
// loads the "default" and "legacy" providers. Every entry point of the
// library calls it, so an explicit call is needed only to fail early.
// Returns false when a provider could not be loaded.
bool init();

// Prints one line per queued error: prefix ": " error text, then " " and the
// error's data when that data is text. The printed errors leave the queue.
void printErrors(ostream& os, const char* prefix);

// Empties the error queue.
void clearErrors();

// Puts one of this library's own failures into the queue, so that the
// callers' "print queued errors" lines show it.
void raiseError(const char* text);

// Library-internal: runs fn at process exit, before libcrypto's own
// clean-up, so that cached algorithm objects are released while their
// providers still exist.
void atCleanup(void (*fn)());

}  // namespace qcrypt
