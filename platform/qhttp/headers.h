// http::HttpHeaders: an ordered list of header fields (name, value).
//
// Names compare without regard to case; repeated names are kept in order
// (every Set-Cookie of a response). Names must be tokens and values must not
// hold CR, LF or NUL: addHeader refuses anything else, so no caller-given
// text can add lines to a request or response.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace http {

struct HttpHeader {
  string name;
  string value;
};

class HttpHeaders {
 public:
  // Appends the field; with `replace` the first field of that name takes the
  // value and later ones are removed. False (nothing changed) for a name
  // that is not a token or a value with CR, LF or NUL.
  bool addHeader(const string& name, const string& value, bool replace = false);
  bool setHeader(const string& name, const string& value) { return addHeader(name, value, true); }
  // The value of the first field of that name, "" when there is none.
  string getHeader(const char* name) const;
  string getHeader(const string& name) const { return getHeader(name.c_str()); }
  // The first field's value in `value`; false when absent.
  bool findHeader(const char* name, string* value) const;
  bool hasHeader(const char* name) const { return findHeader(name, nullptr); }
  // Every value of that name, in order.
  vector<string> getHeaders(const char* name) const;
  // Removes every field of that name; the number removed.
  unsigned removeHeader(const char* name);
  void clear() { h_.clear(); }

  unsigned size() const { return unsigned(h_.size()); }
  bool empty() const { return h_.empty(); }
  const HttpHeader& operator[](unsigned i) const { return h_[i]; }
  const HttpHeader* begin() const { return h_.begin(); }
  const HttpHeader* end() const { return h_.end(); }

  // Appends "Name: value\r\n" for every field.
  void writeTo(string& out) const;

  static bool validName(const string& name);
  static bool validValue(const string& value);

  // Parses header lines ("Name: value" each ending in LF or CRLF; no start
  // line, no empty line) into `out`, appending. Optional white space around
  // the value is dropped. False for a line without a colon, a bad name, a
  // continuation line or a control character in a value.
  static bool parseLines(const char* data, unsigned len, HttpHeaders& out);

 private:
  vector<HttpHeader> h_;
};

// Case-insensitive equality of ASCII texts.
bool equalsNoCase(const char* a, unsigned an, const char* b, unsigned bn);
inline bool equalsNoCase(const string& a, const char* b) {
  return equalsNoCase(a.data(), a.size(), b, unsigned(strlen(b)));
}
// True when the comma-separated list `value` holds `token` (any case), as in
// "Connection: keep-alive, Upgrade".
bool listHasToken(const string& value, const char* token);

}  // namespace http
