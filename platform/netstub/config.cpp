// Reading of the configuration file (exclude list, fixture path).
#include "platform/netstub/config.h"

#include <stdio.h>
#include <string.h>

#include "platform/qmsg/format.h"

namespace netstub {

namespace {

// Removing the first match is enough, because "exclude" drops a name before adding it and so keeps
// it in the list at most once.
void dropName(vector<string>& list, const string& name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == name) {
      list.erase(list.begin() + i);
      return;
    }
}

// The next whitespace-delimited word of `p` (advanced past it).
string word(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
  // A '#' ends a word too, so the result is empty at a comment as well as at the end of the line.
  const char* s = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '#') ++p;
  return string(s, unsigned(p - s));
}

}  // namespace

bool Config::isExcluded(const string& kernelName) const {
  for (const string& n : excluded)
    if (n == kernelName) return true;
  return false;
}

Config readConfig(const string& realPath, string& errors) {
  Config c;
  FILE* f = fopen(realPath.c_str(), "r");
  // A file that cannot be opened gives the defaults and reports no error.
  if (!f) return c;
  char line[1024];
  unsigned lineNo = 0;
  while (fgets(line, sizeof line, f)) {
    ++lineNo;
    const char* p = line;
    string verb = word(p);
    if (verb.empty()) continue;
    string arg = word(p);
    string extra = word(p);
    // Exactly one argument is allowed. "exclude eth0 # spare" passes, as the third word is empty,
    // while "exclude eth0 eth1" is reported and skipped.
    if (arg.empty() || !extra.empty()) {
      zl::appendf(errors, "%s:%u: expected \"%s NAME\"\n", realPath.c_str(), lineNo, verb.c_str());
      continue;
    }
    if (verb == "exclude") {
      dropName(c.excluded, arg);
      c.excluded.push_back(arg);
    } else if (verb == "include") {
      // Lines apply in order, so the last one naming an interface decides.
      dropName(c.excluded, arg);
    } else if (verb == "fixture") {
      c.fixture = arg;
    } else {
      zl::appendf(errors, "%s:%u: unknown directive \"%s\"\n", realPath.c_str(), lineNo, verb.c_str());
    }
  }
  fclose(f);
  return c;
}

}  // namespace netstub
