// Regular expressions over the C library's POSIX <regex.h>.
#include "platform/qmsg/regex.h"

#include <regex.h>
#include <string.h>

namespace {

// Layout of the area: the compiled pattern, a flag, the pattern's length
// and the pattern text (NUL-terminated) in the rest.
struct Layout {
  regex_t re;
  unsigned compiled;
  unsigned length;
  char pattern[1];
};
const unsigned MAX_PATTERN = RE_AREA_SIZE - offsetof(Layout, pattern) - 1;
static_assert(sizeof(regex_t) + 8 < RE_AREA_SIZE, "area too small");

Layout* layout(ReArea& a) { return reinterpret_cast<Layout*>(a.bytes); }
const Layout* layout(const ReArea& a) { return reinterpret_cast<const Layout*>(a.bytes); }

}  // namespace

ReArea::ReArea() { layout(*this)->compiled = 0; }

ReArea::~ReArea() { clear(); }

ReArea::ReArea(const ReArea& o) : ReArea() { *this = o; }

ReArea& ReArea::operator=(const ReArea& o) {
  if (this == &o) return *this;
  clear();
  if (o.compiled()) {
    const Layout* l = layout(o);
    string err;
    reMake(l->pattern, l->pattern + l->length, *this, err);
  }
  return *this;
}

bool ReArea::compiled() const { return layout(*this)->compiled != 0; }

void ReArea::clear() {
  Layout* l = layout(*this);
  if (l->compiled) regfree(&l->re);
  l->compiled = 0;
}

bool reMake(const char* first, const char* last, ReArea& area, string& error) {
  area.clear();
  error.clear();
  unsigned n = unsigned(last - first);
  if (n > MAX_PATTERN) {
    error = "regexp too long";
    return false;
  }
  if (memchr(first, 0, n)) return false;
  Layout* l = layout(area);
  memcpy(l->pattern, first, n);
  l->pattern[n] = 0;
  l->length = n;
  int rc = regcomp(&l->re, l->pattern, REG_EXTENDED | REG_ICASE);
  if (rc != 0) {
    char buf[256];
    regerror(rc, &l->re, buf, sizeof buf);
    error = buf;
    return false;
  }
  l->compiled = 1;
  return true;
}

bool reMatchChar(const ReArea& area, const char* first, const char* last) {
  const Layout* l = layout(area);
  if (!l->compiled) return false;
  size_t n = size_t(last - first);
  if (memchr(first, 0, n)) return false;
  string text(first, unsigned(n));
  regmatch_t m[1];
  if (regexec(&l->re, text.c_str(), 1, m, 0) != 0) return false;
  // Leftmost-longest: a whole-text match, when there is one, starts at 0
  // and runs to the end.
  return m[0].rm_so == 0 && size_t(m[0].rm_eo) == n;
}
