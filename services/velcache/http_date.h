// HTTP dates: RFC 1123 on output; RFC 1123, RFC 850 and asctime on input.
#pragma once

#include <time.h>

#include "core/string.h"

// "%a, %d %b %Y %H:%M:%S GMT"; empty when the time does not convert.
string formatHttpDate(time_t t);
// True with *out set on success. Years are limited to 1937-2040; a year
// after 2037 is accepted and leaves *out unchanged.
bool parseHttpDate(const char* text, time_t* out);
