// printf-style formatting into a string.
#pragma once

#include <stdarg.h>

#include "core/string.h"

namespace zl {

string str(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
string vstr(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// Appends the formatted text to out.
void appendf(string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vappendf(string& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

}  // namespace zl

// The short name the services use: s("%u entries", n).
string s(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
