/*
 * Turns an expression of literal text with optional anchors into a plain string compare; matches()
 * does not look at `on`, so it must be tested first.
 */
#include "services/velcache/literal_pattern.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

void LiteralPattern::take(const string& expr) {
  on = atStart = atEnd = false;
  text.clear();
  unsigned i = 0, n = expr.size();
  if (i < n && expr[i] == '^') {
    atStart = true;
    ++i;
  }
  for (; i < n; ++i) {
    char c = expr[i];
    if (c == '\\') {
      // Only an escaped punctuation character stands for itself: \< \> \`
      // \' and escaped letters or digits mean something else.
      if (i + 1 >= n || !strchr(".$()*+?[]^{}|\\/-:;,!\"#%&=@_~ ", expr[i + 1]) || expr[i + 1] == 0) return;
      text.push_back(expr[++i]);
    } else if (c == '$' && i + 1 == n) {
      // Tested before the special characters below, which include $: one anywhere but at the end
      // rejects the expression.
      atEnd = true;
    } else if (strchr(".[]()*+?{}|^$", c) || c == 0) {
      return;
    } else {
      text.push_back(c);
    }
  }
  // Reached only when every character passed; an early return can leave part of the text behind.
  on = true;
}

bool LiteralPattern::matches(const char* s) const {
  size_t len = strlen(s), k = text.size();
  // Keeps len - k from wrapping below: ".php" against "index.php" compares from 9 - 4 = 5.
  if (k > len) return false;
  if (atStart && atEnd) return len == k && strncasecmp(s, text.c_str(), k) == 0;
  if (atStart) return strncasecmp(s, text.c_str(), k) == 0;
  if (atEnd) return strncasecmp(s + len - k, text.c_str(), k) == 0;
  // Empty text is found in any string; past here text[0] is a real character.
  if (k == 0) return true;
  int first = tolower(static_cast<unsigned char>(text[0]));
  for (size_t at = 0; at + k <= len; ++at)
    if (tolower(static_cast<unsigned char>(s[at])) == first && strncasecmp(s + at, text.c_str(), k) == 0) return true;
  return false;
}
