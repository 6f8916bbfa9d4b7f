// The type-cookie name registry, defined at load (frame.cpp).
#pragma once

#include "core/vector.h"
#include "util/type_names.h"

struct TypeName {
  typecookie_t cookie;
  string_view name;
};

extern vector<TypeName> qutilTypeNames;
