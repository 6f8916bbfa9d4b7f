// The error page template language.
#include <gtest/gtest.h>

#include <string>

#include "services/velcache/error_template.h"

namespace {

// Builds the variable list for one expansion. Only status and error differ between cases; the rest
// have fixed values, which is why the page's link is expected as U further down.
vector<TemplateVar> vars(const char* status, const char* error) {
  vector<TemplateVar> v;
  // else and endif are passed as variables with empty values, next to the ones that carry text.
  for (auto p : {std::make_pair("status", status), std::make_pair("error", error), std::make_pair("url", "U"),
                 std::make_pair("admin", "A"), std::make_pair("signature", "S"), std::make_pair("else", ""),
                 std::make_pair("endif", "")}) {
    TemplateVar t;
    t.name = p.first;
    t.value = p.second;
    v.push_back(t);
  }
  return v;
}

// Each row gives a template, the two variable values and the exact output. An empty error counts
// as false in $(if error), so its row yields "[]", while "boom" yields "[E=boom]".
TEST(ErrorTemplate, Expansion) {
  struct Case {
    const char* tmpl;
    const char* status;
    const char* error;
    const char* want;
  } cases[] = {
      {"$(if status == 'Not Found')A$(else)B$(endif)", "Not Found", "", "A"},
      {"$(if status == 'Not Found')A$(else)B$(endif)", "Forbidden", "", "B"},
      {"$(if status != 'Not Found')A$(else)B$(endif)", "Forbidden", "", "A"},
      {"[$(if error)E=$(error)$(endif)]", "x", "", "[]"},
      {"[$(if error)E=$(error)$(endif)]", "x", "boom", "[E=boom]"},
      {"$(if 'lit')L$(endif)", "x", "", "L"},
      {"$(if nosuch)N$(else)Y$(endif)", "x", "", "Y"},
      {"$(if status == error)EQ$(else)NE$(endif)", "same", "same", "EQ"},
      {"$(if status %)X$(else)Y$(endif)", "s", "", "Y"},  // anything else after the operand: false
      {"cost $5 $x $(", "s", "", "cost $5 $x "},
      {"a$(status", "s", "", "as"},                       // unterminated directive: to the end
      {"$(unknown)z", "s", "", "z"},
      {"$(if error)$(if status)in$(endif)out", "s", "", "out"},  // no nesting
  };
  // Both results are turned into std::string, so the contents are compared and not the pointers;
  // the template is printed on failure.
  for (const Case& c : cases)
    EXPECT_EQ(std::string(expandTemplate(string(c.tmpl), vars(c.status, c.error)).c_str()), c.want) << c.tmpl;
}

TEST(ErrorTemplate, BuiltinPageAndEscaping) {
  // Pins the exact length of the built-in page, so an edit to its text has to change this number
  // too.
  EXPECT_EQ(builtinErrorTemplate().size(), 529u);
  std::string page = expandTemplate(builtinErrorTemplate(), vars("Forbidden", "Access Denied")).c_str();
  EXPECT_NE(page.find("<title>ERROR: Forbidden</title>"), std::string::npos);
  EXPECT_NE(page.find("<h2>ERROR: Forbidden</h2>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"U\">U</a>"), std::string::npos);
  EXPECT_NE(page.find("<strong>Access Denied</strong>"), std::string::npos);
  // With an empty error the passage starting "While trying" must vanish as a whole, not just lose
  // its value.
  std::string noError = expandTemplate(builtinErrorTemplate(), vars("Forbidden", "")).c_str();
  EXPECT_EQ(noError.find("While trying"), std::string::npos);
  // One string covers the five characters that get escaped: <, >, both quotes and the ampersand.
  EXPECT_EQ(std::string(htmlEscape(string("<a href=\"x\">&'")).c_str()), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

}  // namespace
