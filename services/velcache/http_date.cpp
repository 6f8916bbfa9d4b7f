/*
 * Turns a time into HTTP date text and reads such text back into a time_t. Parsing moves one
 * Scanner over the text: each step consumes a word, a number or a run of separators, so the steps
 * must follow the order of the fields. The character after the weekday picks the layout, and both
 * layouts end in the same range checks and conversion.
 */
#include "services/velcache/http_date.h"

#include <ctype.h>
#include <string.h>

string formatHttpDate(time_t t) {
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return string();
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return string(buf, unsigned(n));
}

namespace {

// Dash and colon count too, so "06-Nov-94" and "08:49:37" split like fields with blanks between
// them.
bool isSep(char c) { return c == ' ' || c == '\t' || c == ',' || c == '-' || c == ':'; }

struct Scanner {
  const char* p;
  void skipSeps() {
    while (*p && isSep(*p)) ++p;
  }
  // Consumes the whole run of letters even when out is full: a long word is cut to cap - 1
  // letters, yet the scanner still ends up behind it.
  bool word(char* out, unsigned cap) {
    unsigned n = 0;
    while (isalpha(static_cast<unsigned char>(*p))) {
      if (n + 1 < cap) out[n++] = char(tolower(static_cast<unsigned char>(*p)));
      ++p;
    }
    out[n] = 0;
    return n != 0;
  }
  bool number(int* v) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    long n = 0;
    unsigned digits = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      // Six digits at most keep n far from overflow.
      if (++digits > 6) return false;
      n = n * 10 + (*p - '0');
      ++p;
    }
    *v = int(n);
    return true;
  }
};

int monthOf(const char* w) {
  static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i)
    if (strncmp(w, names[i], 3) == 0 && w[3] == 0) return i;
  return -1;
}

}  // namespace

bool parseHttpDate(const char* text, time_t* out) {
  if (!text) return false;
  Scanner s{text};
  char w[16];
  if (!s.word(w, sizeof w)) return false;
  if (!isSep(*s.p)) return false;
  s.skipSeps();
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  int day, mon, year, h, m, sec;
  if (isdigit(static_cast<unsigned char>(*s.p))) {
    // "Sun, 06 Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37 GMT"
    if (!s.number(&day)) return false;
    s.skipSeps();
    if (!s.word(w, sizeof w) || (mon = monthOf(w)) < 0) return false;
    s.skipSeps();
    if (!s.number(&year)) return false;
    // Two-digit years land in 1937-2036: 94 gives 1994, while 36 gives 1936 here and 2036 on the
    // next line.
    if (year < 100) year += 1900;
    if (year < 1937) year += 100;
    if (year <= 1936) return false;
    s.skipSeps();
    if (!s.number(&h)) return false;
    s.skipSeps();
    if (!s.number(&m)) return false;
    s.skipSeps();
    if (!s.number(&sec)) return false;
    s.skipSeps();
    if (!s.word(w, sizeof w)) return false;
  } else {
    // "Sun Nov  6 08:49:37 1994"
    if (!s.word(w, sizeof w) || (mon = monthOf(w)) < 0) return false;
    s.skipSeps();
    if (!s.number(&day)) return false;
    s.skipSeps();
    if (!s.number(&h)) return false;
    s.skipSeps();
    if (!s.number(&m)) return false;
    s.skipSeps();
    if (!s.number(&sec)) return false;
    s.skipSeps();
    if (!s.number(&year)) return false;
    if (year <= 99) year += 1900;
    if (year <= 1936) year += 100;
  }
  if (year < 1937 || year > 2040) return false;
  // Second 60 admits a leap second, which timegm carries into the next minute.
  if (day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return false;
  if (year > 2037) return true;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t t = timegm(&tm);
  if (t == time_t(-1)) return false;
  *out = t;
  return true;
}
