// The error page template language: "$(name)" variables and the
// "$(if ...)", "$(else)", "$(endif)" conditionals, and the built-in page.
#pragma once

#include "core/string.h"
#include "core/vector.h"

struct TemplateVar {
  string name;
  string value;
};

// The built-in page (529 bytes).
const string& builtinErrorTemplate();
// Expands a template over the variables; unknown names give nothing and
// are reported on the error stream.
string expandTemplate(const string& tmpl, const vector<TemplateVar>& vars);
// Text made safe inside HTML elements and attribute values.
string htmlEscape(const string& text);
