// Printable names for type cookies. The registry keeps the view only: the
// text must outlive the registration (callers pass static text).
#pragma once

#include <stdint.h>

#include "core/ostream.h"
#include "core/string_view.h"

// A 64-bit type cookie, a type of its own so that printing it never catches
// plain numbers.
enum typecookie_t : uint64_t {};

// Registers the name, or replaces the name of a cookie already registered.
void registerName(typecookie_t cookie, string_view name);
// The registered name; else "TC_" and the value in hexadecimal (the stream's
// base is set back to decimal).
ostream& operator<<(ostream& os, typecookie_t cookie);
