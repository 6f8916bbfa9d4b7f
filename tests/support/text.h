// Counting in what a program printed or a file holds.
#pragma once

#include <stddef.h>

#include <string>

namespace testsupport {

// How often `what` stands in `text` (overlapping places count).
inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace testsupport
