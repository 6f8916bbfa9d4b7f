/*
 * Expands HTML page templates in one pass from left to right. Plain text is copied, a variable is
 * replaced by its value, and an "if" directive is judged by condition(), which reads its operands
 * through operand() and lookup(). A false condition moves the read position past the unwanted
 * branch. Values go out unchanged and are not scanned again, so plain text has to pass through
 * htmlEscape() before it becomes a value.
 */
#include "services/velcache/error_template.h"

#include <ctype.h>
#include <string.h>

#include "core/iostream.h"

const string& builtinErrorTemplate() {
  static const string t(
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">\r\n"
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\r\n"
      "<title>ERROR: $(status)</title></head>\r\n"
      "<body><h2>ERROR: $(status)</h2>\r\n"
      "<hr noshade size=\"1px\"/>\r\n"
      "$(if error)\r\n"
      "<p>While trying to retrieve the URL <a href=\"$(url)\">$(url)</a>:</p>\r\n"
      "<ul><li><strong>$(error)</strong></li></ul>\r\n"
      "$(endif)\r\n"
      "<p>Your cache administrator is <a href=\"mailto:$(admin)\">$(admin)</a>.\r\n"
      "$(signature)\r\n"
      "</body></html>\r\n");
  return t;
}

// One pass over the input, so the "&" of an inserted entity is not escaped again; a second call
// would turn "&lt;" into "&amp;lt;".
string htmlEscape(const string& text) {
  string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// Null means unknown, as distinct from known but empty. Of two equal names the first wins.
const string* lookup(const vector<TemplateVar>& vars, const string& name) {
  for (const TemplateVar& v : vars)
    if (v.name == name) return &v.value;
  return nullptr;
}

// One operand at p: a quoted literal or a variable name of letters.
bool operand(const string& s, unsigned& p, const vector<TemplateVar>& vars, string* text, bool* literal) {
  if (p < s.size() && s[p] == '\'') {
    int e = s.find('\'', p + 1);
    if (e < 0) return false;
    *text = s.substr(p + 1, unsigned(e) - p - 1);
    *literal = true;
    p = unsigned(e) + 1;
    return true;
  }
  unsigned b = p;
  while (p < s.size() && isalpha(static_cast<unsigned char>(s[p]))) ++p;
  if (p == b) return false;
  const string* v = lookup(vars, s.substr(b, p - b));
  *text = v ? *v : string();
  *literal = false;
  return true;
}

// Takes one operand, or two joined by == or !=; a form it cannot read counts as false.
bool condition(const string& s, const vector<TemplateVar>& vars) {
  unsigned p = 0;
  string a, b;
  bool litA, litB;
  if (!operand(s, p, vars, &a, &litA)) return false;
  while (p < s.size() && s[p] == ' ') ++p;
  // A variable alone is true when it has text; a literal alone is true even when empty.
  if (p == s.size()) return litA || !a.empty();
  bool eq;
  if (s.compare(p, 2, "==") == 0)
    eq = true;
  else if (s.compare(p, 2, "!=") == 0)
    eq = false;
  else
    return false;
  p += 2;
  while (p < s.size() && s[p] == ' ') ++p;
  if (!operand(s, p, vars, &b, &litB)) return false;
  return eq ? a == b : a != b;
}

}  // namespace

string expandTemplate(const string& t, const vector<TemplateVar>& vars) {
  string out;
  unsigned i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c != '$' || i + 1 >= t.size() || t[i + 1] != '(') {
      out.push_back(c);
      ++i;
      continue;
    }
    int close = t.find(')', i + 2);
    // Without a ")" the directive runs to the end of the template.
    unsigned end = close < 0 ? t.size() : unsigned(close);
    string name = t.substr(i + 2, end - i - 2);
    i = close < 0 ? t.size() : end + 1;
    if (name.compare(0, 2, "if") == 0) {
      // Position 3 skips "if" and its separator: "if error" leaves "error", while a bare "if"
      // leaves nothing and is false.
      if (condition(name.size() > 3 ? name.substr(3) : string(), vars)) continue;
      // Skip to the next else or endif directive.
      for (;;) {
        // Conditionals do not nest: the first else or endif found ends the skip, even one that
        // belongs to an inner if.
        int d = t.find("$(", i);
        if (d < 0) {
          i = t.size();
          break;
        }
        unsigned n = unsigned(d) + 2;
        int ce = t.find(')', n);
        i = ce < 0 ? t.size() : unsigned(ce) + 1;
        if (t.compare(n, 4, "else") == 0 || t.compare(n, 5, "endif") == 0) break;
        if (ce < 0) break;
      }
      continue;
    }
    if (name.compare(0, 4, "else") == 0) {
      // An else met here ends a branch that was shown, so its alternative is skipped; 8 is the
      // length of "$(endif)".
      int d = t.find("$(endif)", i);
      i = d < 0 ? t.size() : unsigned(d) + 8;
      continue;
    }
    const string* v = lookup(vars, name);
    if (v)
      out.append(*v);
    else
      cerr << "Invalid HTML template variable: " << name << endl;
  }
  return out;
}
