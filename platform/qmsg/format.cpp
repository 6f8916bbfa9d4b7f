// printf-style formatting into a string.
#include "platform/qmsg/format.h"

#include <stdio.h>

namespace zl {

// Makes at most two passes over the arguments. When vsnprintf fails with a negative result, out
// keeps its old text.
void vappendf(string& out, const char* fmt, va_list ap) {
  char buf[256];
  va_list again;
  // The first vsnprintf uses up ap, so the copy for a second pass has to be taken before it.
  va_copy(again, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  // n does not count the NUL, so 255 characters still fit in buf while 256 need the second pass.
  if (unsigned(n) < sizeof buf) {
    out.append(buf, unsigned(n));
  } else {
    unsigned at = out.size();
    out.resize(at + unsigned(n));
    // vsnprintf writes the terminating NUL too; the string keeps room for it.
    vsnprintf(out.data() + at, size_t(n) + 1, fmt, again);
  }
  va_end(again);
}

void appendf(string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vappendf(out, fmt, ap);
  va_end(ap);
}

string vstr(const char* fmt, va_list ap) {
  string out;
  vappendf(out, fmt, ap);
  return out;
}

string str(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string out = vstr(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace zl

string s(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string out = zl::vstr(fmt, ap);
  va_end(ap);
  return out;
}
