// libFuzzer target for the error page template expander: any template
// expands without fault, and the output never holds more than the template
// and the variables could give.
#include <stddef.h>
#include <stdint.h>

#include "services/velcache/error_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  static vector<TemplateVar>* vars = [] {
    auto* v = new vector<TemplateVar>;
    const char* names[][2] = {{"status", "Not Found"}, {"error", "e<>"}, {"url", "http://h/p"}, {"admin", "a"},
                              {"signature", "sig"}, {"else", ""}, {"endif", ""}};
    for (auto& n : names) {
      TemplateVar t;
      t.name = n[0];
      t.value = n[1];
      v->push_back(t);
    }
    return v;
  }();
  string t(reinterpret_cast<const char*>(data), unsigned(size));
  string out = expandTemplate(t, *vars);
  // Every directive is at least 3 bytes and gives at most 10.
  if (out.size() > size * 4 + 16) __builtin_trap();
  return 0;
}
