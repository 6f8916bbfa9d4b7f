/*
 * Formats debug output and keeps the state of a structured dump in the stream's own words, so
 * nested operators need not pass a depth along. The begin and end markers change the depth and a
 * stack of frame codes, and some of the wrappers' operators call them to place their rows. Each
 * begin needs its matching end, in nested order, because an end removes whichever frame is on top.
 * space and tostrtime share one static buffer, each with its own region.
 */
#include "util/stream_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "util/stream_words.h"

namespace {

const unsigned kSlots = 14;

// Highest occupied slot of the frame stack, -1 when empty.
int topSlot(unsigned state) {
  // Two bits per frame from bit 4 upward, so slot 13 ends at bit 31. Code 0 marks a free slot,
  // which is why the codes run from 1 to 3.
  for (int k = kSlots - 1; k >= 0; k--)
    if ((state >> (4 + 2 * k)) & 3) return k;
  return -1;
}

void push(ostream& os, unsigned code) {
  unsigned& st = os.iword(qutilDumpWord);
  int slot = topSlot(st) + 1;
  if (slot >= (int)kSlots) return;
  st |= code << (4 + 2 * slot);
}

void pop(ostream& os) {
  unsigned& st = os.iword(qutilDumpWord);
  int slot = topSlot(st);
  if (slot >= 0) st &= ~(3u << (4 + 2 * slot));
}

bool flat(ostream& os) { return (int)os.iword(qutilFlatWord) != 0; }

const char kHex[] = "0123456789ABCDEF";

void hex2(ostream& os, unsigned char b) {
  os.put(kHex[b >> 4]);
  os.put(kHex[b & 15]);
}

// Rows of 16 bytes, each row an item; pos carries the running position.
void hexRow(ostream& os, const unsigned char* p, unsigned n, unsigned& pos) {
  // pos runs on across calls, so the pieces of an iovec share rows: after a piece of 10 bytes the
  // row breaks 6 bytes into the next. The caller must have an item open, since a break closes it
  // and opens another.
  for (unsigned i = 0; i < n; i++, pos++) {
    if (pos % 16)
      os.put(' ');
    else if (pos) {
      enditem(os);
      beginitem(os);
    }
    hex2(os, p[i]);
  }
}

char scratch[3072];

}  // namespace

ostream& nlIndent(ostream& os) {
  os << endl;
  unsigned depth = os.iword(qutilDumpWord) & 0xF;
  if (depth) os.write(space(4 * depth < 60 ? 4 * depth : 60), 4 * depth < 60 ? 4 * depth : 60);
  return os;
}

ostream& beginitem(ostream& os) {
  // Both words first: the word array may grow (and move) on first use.
  os.iword(qutilFlatWord);
  os.iword(qutilDumpWord);
  unsigned& st = os.iword(qutilDumpWord);
  // Only the low four bits change: a depth of 15 wraps to 0 without carrying into the frame stack.
  st = (st & ~0xFu) | ((st + 1) & 0xF);
  if (!flat(os)) nlIndent(os);
  push(os, 2);
  return os;
}

ostream& enditem(ostream& os) {
  pop(os);
  unsigned& st = os.iword(qutilDumpWord);
  st = (st & ~0xFu) | ((st - 1) & 0xF);
  return os;
}

ostream& beginmsg(ostream& os) {
  push(os, 1);
  return os;
}

ostream& endmsg(ostream& os) {
  pop(os);
  // The bits above the depth are the frame stack; when they are all clear the outermost message
  // has ended, and only then does the line.
  if ((os.iword(qutilDumpWord) >> 4) == 0) os << endl;
  return os;
}

ostream& beginvalue(ostream& os) {
  unsigned st = os.iword(qutilDumpWord);
  int top = topSlot(st);
  // The sign stands between an item's name and its value, so a value directly inside a message or
  // another value gets none.
  if (!flat(os) && top >= 0 && ((st >> (4 + 2 * top)) & 3) == 2) os << "=";
  push(os, 3);
  return os;
}

ostream& endvalue(ostream& os) {
  pop(os);
  return os;
}

ostream& beginflat(ostream& os) {
  os.iword(qutilFlatWord) += 1;
  return os;
}

ostream& endflat(ostream& os) {
  os.iword(qutilFlatWord) -= 1;
  return os;
}

ostream& operator<<(ostream& os, LoAF v) {
  switch (v.af) {
    case 1: return os << "AF_UNIX";
    case 2: return os << "AF_INET";
    case 10: return os << "AF_INET6";
    case 16: return os << "AF_NETLINK";
    case 17: return os << "AF_PACKET";
    default: return os << v.af;
  }
}

ostream& operator<<(ostream& os, LoErrno v) {
  if (v.err) os << ": " << strerror(v.err);
  return os;
}

ostream& operator<<(ostream& os, LoRaw v) {
  const unsigned char* p = static_cast<const unsigned char*>(v.data);
  for (unsigned i = 0; i < v.len; i++) hex2(os, p[i]);
  return os;
}

ostream& operator<<(ostream& os, LoHex v) {
  os << "(" << v.len << " bytes)";
  unsigned pos = 0;
  beginitem(os);
  hexRow(os, static_cast<const unsigned char*>(v.data), v.len, pos);
  return enditem(os);
}

ostream& operator<<(ostream& os, LoBit v) {
  const unsigned char* p = static_cast<const unsigned char*>(v.data);
  beginitem(os);
  // Bit 9, for example, is in byte 9 / 8 = 1 and is shifted down by 7 - 9 % 8 = 6.
  for (unsigned i = 0; i < v.bits; i++) os.put((p[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0');
  os << "/" << v.bits;
  return enditem(os);
}

ostream& operator<<(ostream& os, LoIovec v) {
  unsigned pos = 0;
  beginitem(os);
  for (unsigned i = 0; i < v.count; i++)
    hexRow(os, static_cast<const unsigned char*>(v.iov[i].iov_base), (unsigned)v.iov[i].iov_len, pos);
  return enditem(os);
}

ostream& operator<<(ostream& os, LoFDFlags v) {
  static const char* const names[] = {"IN", "PRI", "OUT", "ERR", "HUP", "NVAL"};
  bool first = true;
  for (unsigned b = 0; b < 6; b++) {
    if (!(v.events & (1u << b))) continue;
    if (!first) os << "+";
    os << names[b];
    first = false;
  }
  return os;
}

const char* space(unsigned n) {
  char* s = scratch + 1024;
  // 1023 spaces and the terminator fill bytes 1024 to 2047 and stop short of tostrtime's region.
  // The next call overwrites the text returned here.
  if (n > 1023) n = 1023;
  memset(s, ' ', n);
  s[n] = 0;
  return s;
}

string tostrtime() {
  long t = (long)time(nullptr);
  char* s = scratch + 2048;
  snprintf(s, 1024, "%02d:%02d", (int)(t % 3600 / 60), (int)(t % 60));
  return string(s, (unsigned)strlen(s));
}

void tostrBitsetImpl(ostream& os, range<const unsigned*> words) {
  os << LoHex{words.first, unsigned(words.size() * sizeof(unsigned))};
}

void hexDump(ostream& os, const void* data, unsigned len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (unsigned i = 0; i < len; i++) {
    hex2(os, p[i]);
    os.put(' ');
  }
}

string prettyPrint(unsigned n) {
  char buf[32];
  // The shifts round down: 10239 is printed as it is, 10240 becomes "10KB" and 10485759 is still
  // "10239KB".
  if (n < 10240)
    snprintf(buf, sizeof buf, "%u", n);
  else if (n < 10485760)
    snprintf(buf, sizeof buf, "%d%s", (int)(n >> 10), "KB");
  else
    snprintf(buf, sizeof buf, "%d%s", (int)(n >> 20), "MB");
  return string(buf, (unsigned)strlen(buf));
}

unsigned osGetDebug(ostream& os) { return os.iword(qutilDebugWord); }

unsigned osSetDebug(ostream& os, unsigned value, unsigned mask) {
  unsigned& w = os.iword(qutilDebugWord);
  unsigned old = w;
  w = (old & ~mask) | (value & mask);
  return old;
}

const char* loadTest(const char* data) {
  const int kFd = 1015;
  // A descriptor 1015 that is already open is used as it stands; the environment is read only
  // while it is closed.
  if (fcntl(kFd, F_GETFD) < 0) {
    const char* name = secure_getenv("TESTFILE");
    if (!name) return data;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    // dup3 fails when both numbers are equal, so a file that landed on 1015 by itself is left
    // there.
    if (fd != kFd) {
      int moved = dup3(fd, kFd, O_CLOEXEC);
      close(fd);
      if (moved < 0) return data;
    }
  }
  struct stat st;
  if (fstat(kFd, &st) < 0 || st.st_size <= 0) return data;
  void* m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, kFd, 0);
  return m == MAP_FAILED ? data : static_cast<const char*>(m);
}
