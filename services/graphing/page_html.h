// Text pieces of the graph pages: escaping, the natural order of names,
// number formatting with the unit rows, and the page head, foot and error
// page.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace graphing {

// HTML text: " & ' < > replaced by entities.
string escapeHtml(const string& text);
// URL path segment: letters and digits stay, every other byte "%XX".
string escapeUrl(const string& text);
// "%" and two hexadecimal digits become that byte; anything else stays.
string decodeUrl(const string& text);

// Natural order: a leading part up to the first digit 1..9 (a "0" belongs
// to it), then a decimal number, then the rest in the same way; pairs that
// do not split alike, or whose numbers do not fit in 64 bits, compare as
// byte strings. Negative, zero or positive like strcmp.
int naturalCompare(const string& a, const string& b);
// Shell sort in natural order.
void naturalSort(vector<string>& names);

// A value in the unit row of the type: "" for an unknown type or a value
// beyond its units; with zeroUnlimited a 0 is "<i>unlimited</i>". Decimal
// places 0 give two decimals above the first unit level ("1.50Mb"), else
// the value is in thousandths ("3.300 V"). Unit names are UTF-8.
string formatValue(uint64_t value, uint32_t unitType, bool zeroUnlimited, unsigned decimals);

// The page head with the title (and the host name when not empty); the
// foot with the link to the main page; the error page.
string pageHead(const string& title, const string& hostName);
string pageFoot();
string errorPage(const string& title, const string& text, const string& hostName);

// Local time as the text of ctime, without its newline.
string timeText(int64_t seconds);

}  // namespace graphing
