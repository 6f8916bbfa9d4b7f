// Log lines of the process manager: on stderr with the "procman: " prefix,
// and on the log socket.
#pragma once

namespace procman {

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace procman
