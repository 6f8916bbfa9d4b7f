/*
 * Breaks the path of a graph request into decoded segments and reads page numbers and image names
 * from them, reporting bad input by return value.
 */
#include "services/graphing/servlet_path.h"

#include "services/graphing/page_html.h"

namespace graphing {

vector<string> splitGraphPath(const string& pathInfo) {
  unsigned begin = 0, end = pathInfo.size();
  while (begin < end && pathInfo[begin] == '/') ++begin;
  while (end > begin && pathInfo[end - 1] == '/') --end;
  string p(pathInfo.data() + begin, end - begin);
  vector<string> raw;
  if (p.empty()) return raw;
  unsigned first = 0;
  while (first < p.size() && p[first] != '/') ++first;
  if (first == p.size()) {
    raw.push_back(p);
  } else if (p.size() >= 5 && memcmp(p.data() + p.size() - 4, ".gif", 4) == 0) {
    // The search ends in time because this branch is reached with at least one slash in p.
    unsigned last = p.size() - 1;
    while (p[last] != '/') --last;
    raw.push_back(p.substr(0, first));
    // "a/b/c/daily.gif" gives "a", "b/c" and "daily.gif"; "a/daily.gif" gives two segments.
    if (last != first) raw.push_back(p.substr(first + 1, last - first - 1));
    raw.push_back(p.substr(last + 1));
  } else {
    raw.push_back(p.substr(0, first));
    raw.push_back(p.substr(first + 1));
  }
  vector<string> segs;
  // Decoding comes after splitting, so an encoded slash stays part of its name.
  for (const string& s : raw) segs.push_back(decodeUrl(s));
  return segs;
}

bool parsePageNumber(const string& text, uint32_t& page) {
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
    // Testing at each digit keeps v within 32 bits before the next multiplication, so the 64-bit
    // value cannot wrap.
    if (v > 0xffffffffu) return false;
  }
  page = uint32_t(v);
  return true;
}

unsigned ringOfImageName(const string& name) {
  static const char* const names[4] = {"daily.gif", "weekly.gif", "monthly.gif", "yearly.gif"};
  for (unsigned i = 0; i < 4; ++i)
    if (name == names[i]) return i + 1;
  return 0;
}

}  // namespace graphing
