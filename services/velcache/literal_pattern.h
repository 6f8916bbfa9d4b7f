// Rule patterns that are plain text once converted to a regular expression
// (".php", "^www\.example\.com$"): matched by comparing text, as regexec
// with REG_EXTENDED | REG_ICASE would match them, without running the
// regular expression engine for every request.
#pragma once

#include "core/string.h"

struct LiteralPattern {
  bool on = false;         // the expression is plain text
  bool atStart = false;    // it began with ^
  bool atEnd = false;      // it ended with $
  string text;             // the text, unescaped

  // Takes `expr` (an extended regular expression) when it is plain text;
  // otherwise `on` stays false.
  void take(const string& expr);
  // Whether the expression matches the C string `s` (ASCII case ignored).
  bool matches(const char* s) const;
};
