/*
 * Registration and printing share one linear search of qutilTypeNames by cookie; a cookie with no
 * entry prints as its number.
 */
#include "util/type_names.h"

#include "core/ios.h"
#include "util/type_names_registry.h"

namespace {

// The result points into the vector, so use it before adding an entry, which can move the storage.
TypeName* lookup(typecookie_t cookie) {
  for (TypeName& t : qutilTypeNames)
    if (t.cookie == cookie) return &t;
  return nullptr;
}

}  // namespace

void registerName(typecookie_t cookie, string_view name) {
  if (TypeName* t = lookup(cookie)) {
    t->name = name;
    return;
  }
  qutilTypeNames.push_back(TypeName{cookie, name});
}

ostream& operator<<(ostream& os, typecookie_t cookie) {
  if (const TypeName* t = lookup(cookie)) return os << t->name;
  os << "TC_";
  os.setf(ios::hex, ios::basefield);
  os << (unsigned long long)cookie;
  os.setf(ios::dec, ios::basefield);
  return os;
}
