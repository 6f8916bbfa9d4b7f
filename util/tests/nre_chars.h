// A reader of plain characters for the regular-expression engine, for tests,
// the fuzz target and the benchmark: every byte is its own symbol and "\"
// takes the next byte literally; classes alpha, digit, alnum, space, upper,
// lower, punct and xdigit (ASCII).
#pragma once

#include <string.h>

#include "util/nre.h"

inline const char* nreCharReader(const char* cur, const char* end, unsigned* sym, const char** err,
                                 const char**) {
  if (cur >= end) return nullptr;
  if (*cur == '\\') {
    if (cur + 1 >= end) {
      if (err) *err = "trailing backslash";
      return nullptr;
    }
    ++cur;
  }
  *sym = (unsigned char)*cur;
  return cur + 1;
}

inline const char* nreCharClasses(const char* name, const char* nameEnd, NreAdd add, const char** err,
                                  const char** errpos) {
  size_t n = size_t(nameEnd - name);
  auto is = [&](const char* c) { return strlen(c) == n && memcmp(c, name, n) == 0; };
  if (is("digit")) add('0', '9');
  else if (is("upper")) add('A', 'Z');
  else if (is("lower")) add('a', 'z');
  else if (is("alpha")) add('A', 'Z'), add('a', 'z');
  else if (is("alnum")) add('0', '9'), add('A', 'Z'), add('a', 'z');
  else if (is("space")) add(' ', ' '), add('\t', '\r');
  else if (is("xdigit")) add('0', '9'), add('A', 'F'), add('a', 'f');
  else if (is("punct")) add('!', '/'), add(':', '@'), add('[', '`'), add('{', '~');
  else {
    if (err) *err = "unknown class";
    if (errpos) *errpos = name;
    return nullptr;
  }
  return nameEnd;
}
