// Stream utilities for debug and dump output: printable value wrappers, the
// markers that lay out a structured dump on any ostream, a hex dump, a size
// pretty-printer, a per-stream debug mask and the mapping of a test input.
//
// A dump keeps two words per stream: the item depth with a stack of frame
// codes (message, item, value), and a flat counter; while the counter is not
// 0 the dump runs on one line without "=". Items start on a new line indented
// four spaces per depth level.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <sys/uio.h>

#include "core/ostream.h"
#include "core/string.h"
#include "util/range.h"

ostream& beginitem(ostream& os);
ostream& enditem(ostream& os);
ostream& beginmsg(ostream& os);
ostream& endmsg(ostream& os);
ostream& beginvalue(ostream& os);
ostream& endvalue(ostream& os);
ostream& beginflat(ostream& os);
ostream& endflat(ostream& os);
// endl, then four spaces per depth level (at most 60).
ostream& nlIndent(ostream& os);

// Address family name ("AF_INET", ...) or its number.
struct LoAF {
  int af;
};
// Nothing for 0, else ": " and the system's text for the error.
struct LoErrno {
  int err;
};
// Every byte as two upper-case hex digits, no separators.
struct LoRaw {
  const void* data;
  unsigned len;
};
// "(" len " bytes)", then the bytes in rows of 16.
struct LoHex {
  const void* data;
  unsigned len;
};
// An item of "0"/"1" per bit (most significant first in each byte), "/" bits.
struct LoBit {
  const void* data;
  unsigned bits;
};
// One item with the bytes of all pieces in rows of 16.
struct LoIovec {
  const iovec* iov;
  unsigned count;
};
// Poll event names joined by "+".
struct LoFDFlags {
  unsigned events;
};

ostream& operator<<(ostream& os, LoAF v);
ostream& operator<<(ostream& os, LoErrno v);
ostream& operator<<(ostream& os, LoRaw v);
ostream& operator<<(ostream& os, LoHex v);
ostream& operator<<(ostream& os, LoBit v);
ostream& operator<<(ostream& os, LoIovec v);
ostream& operator<<(ostream& os, LoFDFlags v);

// Static text of min(n, 1023) spaces (not re-entrant).
const char* space(unsigned n);
// "MM:SS": minutes within the hour and seconds of the current time.
string tostrtime();
// The words' bytes as a LoHex.
void tostrBitsetImpl(ostream& os, range<const unsigned*> words);
// Every byte as two upper-case hex digits and a space.
void hexDump(ostream& os, const void* data, unsigned len);
// n below 10240 as is; below 10485760 n >> 10 and "KB"; else n >> 20 and "MB".
string prettyPrint(unsigned n);

unsigned osGetDebug(ostream& os);
// Sets the bits of mask to those of value; returns the previous mask.
unsigned osSetDebug(ostream& os, unsigned value, unsigned mask);

// A read-only mapping of the test input file named by TESTFILE (kept open on
// descriptor 1015 after the first call), or data when there is none.
const char* loadTest(const char* data);
