// string::split over next_split.

#include "core/string.h"
#include "core/vector.h"

vector<string> string::split(char sep, unsigned max) const {
  vector<string> pieces;
  string_view text(*this);
  string_view cur;
  while (next_split(text, string_view(&sep, 1), cur)) {
    if (max != 0 && pieces.size() == max - 1) {
      // The last piece is the rest of the text, separators included.
      pieces.emplace_back(cur.data(), text.end());
      return pieces;
    }
    pieces.emplace_back(cur.data(), cur.end());
  }
  if (pieces.empty()) pieces.emplace_back(*this);
  return pieces;
}
