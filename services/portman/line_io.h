// The terminal calls of the manager: opening a channel's device, the modem
// lines (TIOCMGET/TIOCMBIS/TIOCMBIC) and the line counters (0x545D,
// TIOCGICOUNT).
//
// Devices whose driver does not know the modem-line calls (a pseudo
// terminal answers them with ENOTTY) get them from the tty stand-in of the
// device seam when one serves the path (platform/kstub/tty_lines.h).
#pragma once

#include <stdint.h>

#include "core/string.h"

namespace portman {

struct LineStatus {
  uint32_t lines = 0;
  uint32_t counters[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // cts dsr rng dcd frame overrun parity brk buf_overrun
};

// Opens `path` read-only, non-blocking, without becoming its controlling
// terminal; the open's wall time in milliseconds goes to *tookMs. -1 with
// errno on failure.
int openLine(const string& path, unsigned* tookMs);

int getLines(int fd, const string& path, unsigned* bits);
int raiseLines(int fd, const string& path, unsigned bits);
int dropLines(int fd, const string& path, unsigned bits);
int getCounters(int fd, const string& path, LineStatus& st);

// Opens channel 0's device and reads its lines and counters (logs as the
// port's status read does). False when the device could not be opened.
bool readLineStatus(const string& path, LineStatus& st, string& why);

}  // namespace portman
