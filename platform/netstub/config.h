// The service's configuration file, rootPath("/zelu/etc/netstub"), one
// directive a line ('#' starts a comment):
//   exclude NAME     the kernel interface NAME is not published
//   include NAME     publish NAME after all (loopback "lo" is excluded by default)
//   fixture PATH     the fixture file of records the kernel cannot show
// A missing file is the defaults; an unknown directive is reported and skipped.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace netstub {

struct Config {
  vector<string> excluded{string("lo")};
  string fixture;
  bool isExcluded(const string& kernelName) const;
};

// Reads the file at realPath (already under the runtime root); errors are
// written to `errors`, one line each.
Config readConfig(const string& realPath, string& errors);

}  // namespace netstub
