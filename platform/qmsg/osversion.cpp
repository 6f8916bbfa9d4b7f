/*
 * Turns the text that uname gives into numbers that compare in release order.
 */
#include "platform/qmsg/osversion.h"

#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

uint32_t getOSVersionNumber(uint32_t* build) {
  struct utsname u;
  if (build) *build = 0;
  if (uname(&u) != 0) return 0;
  uint32_t parts[3] = {0, 0, 0};
  const char* p = u.release;
  for (unsigned i = 0; i < 3 && *p >= '0' && *p <= '9'; ++i) {
    char* end;
    unsigned long v = strtoul(p, &end, 10);
    // Each part has eight bits of the result, so 5.4.300 becomes 5, 4, 255 instead of spilling
    // into the minor part.
    parts[i] = v > 255 ? 255 : uint32_t(v);
    p = end;
    if (*p != '.') break;
    ++p;
  }
  if (build) {
    const char* h = strchr(u.version, '#');
    if (h) *build = uint32_t(strtoul(h + 1, nullptr, 10));
  }
  return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8);
}
