// The tty stand-in: modem lines, line counters and a slow open for serial
// devices whose driver has none of them (a pseudo terminal answers
// TIOCMGET, TIOCMBIS, TIOCMBIC and TIOCGICOUNT (0x545D) with ENOTTY).
//
// A device path listed in OMB_KSTUB_TTY (absolute paths separated by
// blanks, commas or newlines) has a state file
// rootPath("/ram/kstub/tty" + path), one "key value" pair per line:
//   lines N         the modem-line bits as TIOCMGET gives them
//   counters a,b,.. the nine counters of 0x545D in the order cts, dsr, rng,
//                   dcd, frame, overrun, parity, brk, buf_overrun
//   open_delay_ms N an open of the device takes that long
// Tests write the file to play the line; the calls below read it and write
// back what raising or dropping lines changes (temp file and rename). The
// paths that are not listed keep the driver's own answer (ENOTTY).
#pragma once

#include <stdint.h>

namespace kstub {

// True when `path` is listed in OMB_KSTUB_TTY.
bool ttyListed(const char* path);

// 0 with the bits, or -1 with errno (ENOTTY when the path is not listed).
int ttyGetLines(const char* path, unsigned* bits);
int ttyChangeLines(const char* path, unsigned raise, unsigned drop);
int ttyGetCounters(const char* path, uint32_t counters[9]);

// Sleeps for the path's open delay (nothing when not listed or none set).
void ttyOpenDelay(const char* path);

}  // namespace kstub
