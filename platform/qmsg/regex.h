// Regular expressions of the bus library: reMake compiles a pattern given as
// a byte range into a fixed area that the caller keeps (in a table record,
// for instance), reMatchChar tests a byte range against it.
//
// The dialect is POSIX extended regular expressions, matched without regard
// to ASCII case; a match must cover the whole text. The area keeps a copy of
// the pattern, so copying an area compiles the pattern again and the copy
// stands on its own.
#pragma once

#include "core/string.h"

// Size of a compiled pattern's area in bytes.
const unsigned RE_AREA_SIZE = 2600;

struct ReArea {
  alignas(16) unsigned char bytes[RE_AREA_SIZE];

  ReArea();
  ~ReArea();
  ReArea(const ReArea& o);
  ReArea& operator=(const ReArea& o);
  // True while the area holds a compiled pattern.
  bool compiled() const;
  // Drops the compiled pattern.
  void clear();
};

// Compiles [first, last) into area. On failure the area is empty and error
// holds the compiler's text ("" when it gives none).
bool reMake(const char* first, const char* last, ReArea& area, string& error);
// True when the compiled pattern matches the whole of [first, last); false
// for an empty area.
bool reMatchChar(const ReArea& area, const char* first, const char* last);
