/*
 * Two independent parsers that work on local values and store through `out` as their last step;
 * with a null `out` either one is a pure check.
 */
#include "util/str_parse.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

bool str2u32(const string& text, unsigned* out) {
  const char* s = text.c_str();
  const char* p = s;
  while (isspace((unsigned char)*p)) ++p;
  // strtoul would take a sign (and turn "-1" into the largest value).
  if (*p == '+' || *p == '-') return false;
  if (!isdigit((unsigned char)*p)) return false;
  int base = p[0] == '0' && p[1] == 'x' ? 16 : 10;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(p, &end, base);
  if (errno == ERANGE || end == p || v > 0xFFFFFFFFull) return false;
  if (base == 16 && end == p + 1) return false;  // "0x" without digits
  // The length is compared because a zero byte inside the string stops strtoull early; such text
  // is refused like any other leftover.
  if (unsigned(end - s) != text.size()) return false;
  if (out) *out = unsigned(v);
  return true;
}

bool str2raw(const string& text, vector<unsigned char>* out) {
  vector<unsigned char> bytes;
  int high = -1;
  for (unsigned i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    if (high < 0) {
      high = v;
    } else {
      // Spaces may even split a pair: "1 2" keeps 1 in high and then gives the byte 0x12.
      bytes.push_back((unsigned char)(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return false;
  if (out) *out = std::move(bytes);
  return true;
}
