// Stream output of the address types.
#include "core/addr.h"
#include "core/ostream.h"

ostream& operator<<(ostream& os, const IPAddr6& a) {
  string s = a.str(false);
  return os << string_view(s.data(), s.size());
}
