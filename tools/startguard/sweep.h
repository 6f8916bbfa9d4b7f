// The sweep for known malicious configuration: scheduled scripts that fetch
// and import a remote script, tunnels to known malicious hosts, and the
// SOCKS server of a device found flagged.
#pragma once

#include <regex.h>

#include "core/string.h"
#include "platform/qmsg/message.h"
#include "tools/startguard/build_data.h"

namespace sg {

// The compiled patterns.
class SweepPatterns {
 public:
  explicit SweepPatterns(const NameList& hosts);
  ~SweepPatterns();
  SweepPatterns(const SweepPatterns&) = delete;
  SweepPatterns& operator=(const SweepPatterns&) = delete;

  // A scheduled script (bytes outside 32-126 read as spaces) that matches.
  bool maliciousScript(const string& script) const;
  // A remote host name that is one of the list (whole name, any case).
  bool maliciousHost(const string& host) const;

  // The host alternation as compiled: "^(a\.b|c)$".
  static string hostPattern(const NameList& hosts);

 private:
  regex_t script_;
  regex_t hosts_;
  bool scriptOk_ = false;
  bool hostsOk_ = false;
};

// Comment of a record marked malicious (the old one kept after CR LF).
string maliciousComment(const string& old);
// Marks one record; disable sets STD_DISABLED as well.
void markMalicious(zl::message& rec, bool disable);

// Runs the sweep over the stores. flagged is the resolved flag on entry and
// the sweep's result on return.
void runSweep(const SweepPatterns& patterns, bool& flagged);

}  // namespace sg
