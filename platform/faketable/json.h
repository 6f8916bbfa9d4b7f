// faketable::JsonDoc: a small JSON reader for fixtures and rules.
//
// The whole text is read into a flat list of nodes (no recursion in the
// types, no exceptions): objects and arrays link their children by index.
// Numbers keep their text; the reader of a field decides which range and
// form it accepts. Errors name the line and column (both from 1) of the
// first byte that does not fit: bad escapes, control characters or
// invalid UTF-8 in strings, lone surrogates, duplicate object keys,
// trailing text, nesting deeper than MAX_DEPTH and texts longer than
// MAX_TEXT are refused.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace faketable {

struct JsonNode {
  enum Kind : unsigned char { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT };
  Kind kind = NUL;
  bool boolean = false;
  string text;  // the string's value, or the number as written
  string key;   // the member name when the parent is an object
  unsigned line = 0, column = 0;
  int first = -1;  // first child (arrays, objects)
  int next = -1;   // next sibling
  unsigned count = 0;  // children
};

class JsonDoc {
 public:
  enum : unsigned { MAX_DEPTH = 64 };
  enum : unsigned { MAX_TEXT = 256u << 20 };

  // Reads one JSON value (any kind) surrounded by white space only. On
  // failure the document is empty and *error says "line L column C: what".
  bool parse(const char* data, unsigned len, string* error);

  bool empty() const { return nodes_.empty(); }
  // The top value is node 0.
  const JsonNode& node(int i) const { return nodes_[unsigned(i)]; }
  int root() const { return 0; }
  // The member of object `obj` named `key`; -1 when absent.
  int member(int obj, const char* key) const;
  // "line L column C" of node i.
  string where(int i) const;

 private:
  friend struct JsonParser;
  vector<JsonNode> nodes_;
};

// The unsigned integer of a number node ("12") or of a string node holding
// decimal or 0x hexadecimal digits ("0x10003"); false for anything else
// (fractions, exponents, signs, values above max).
bool jsonUnsigned(const JsonNode& n, uint64_t max, uint64_t* out);

// Text as a JSON string literal, quotes included (control characters and
// bytes that are not valid UTF-8 escaped as \u00XX).
string jsonQuote(const string& text);

}  // namespace faketable
