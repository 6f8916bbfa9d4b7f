/*
 * Builds one line of text from a failed ioctl's name and error number.
 */
#include "platform/qmsg/ioctl_error.h"

#include <string.h>

#include "platform/qmsg/format.h"

namespace zl {

string ioctlErrorStr(const char* prefix, const char* name, int err) {
  return str("%s%s failed: %s (%d)", prefix ? prefix : "", name ? name : "ioctl", strerror(err), err);
}

}  // namespace zl
