#include "platform/qmsg/devmode.h"

#include <string.h>

#include "core/vector.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace zl {

OMXModeValue omxMode() {
  OMXModeValue v;
  memset(v.bytes, 1, sizeof v.bytes);
  v.bytes[1] = 0;
  v.bytes[19] = 255;
  vector<unsigned char> raw = readFile(rootPath("/ram/omxmode"));
  for (unsigned i = 0; i < raw.size() && i < unsigned(OMXModeValue::SIZE); ++i) v.bytes[i] = raw[i];
  return v;
}

string getPackageArch() {
  vector<unsigned char> raw = readFile(rootPath("/zelu/etc/arch"));
  string arch;
  for (unsigned char c : raw) {
    if (c == '\n' || c == '\r') break;
    arch.push_back(char(c));
  }
  return arch.empty() ? string("x86") : arch;
}

}  // namespace zl
