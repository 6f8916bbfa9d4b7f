// The numbering of element and attribute names. New names are added with
// new numbers; a number, once given, keeps its name.
#include <string.h>

#include "platform/qxml/document.h"

namespace xml {

namespace {
struct Code {
  const char* name;
  unsigned code;
};

const Code kElements[] = {
    {"port", ELEM_PORT},
};

const Code kAttributes[] = {
    {"name", ATTR_NAME},
    {"path", ATTR_PATH},
};

template <unsigned N>
unsigned lookup(const Code (&table)[N], const string& name) {
  for (const Code& c : table)
    if (name == c.name) return c.code;
  return 0;
}
}  // namespace

unsigned elementCode(const string& localName) { return lookup(kElements, localName); }
unsigned attributeCode(const string& localName) { return lookup(kAttributes, localName); }

}  // namespace xml
