/*
 * Stores header fields in the order they came and finds them by comparing names without regard to
 * case. Fields enter through addHeader, which checks caller-given text, or through parseLines,
 * which splits a received block and checks it more strictly. writeTo sends the stored fields out
 * again without further checks, so it relies on both entrances.
 */
#include "platform/qhttp/headers.h"

namespace http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the NUL that ends its string, so a zero byte has to be ruled out separately.
  return strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

bool equalsNoCase(const char* a, unsigned an, const char* b, unsigned bn) {
  if (an != bn) return false;
  for (unsigned i = 0; i < an; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Compares whole items after trimming blanks, so "gzip;q=1" does not match the token "gzip". Empty
// items between commas are skipped.
bool listHasToken(const string& value, const char* token) {
  unsigned tn = unsigned(strlen(token));
  const char* p = value.data();
  unsigned n = value.size();
  unsigned i = 0;
  while (i < n) {
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == ',')) ++i;
    unsigned s = i;
    while (i < n && p[i] != ',') ++i;
    unsigned e = i;
    while (e > s && (p[e - 1] == ' ' || p[e - 1] == '\t')) --e;
    if (equalsNoCase(p + s, e - s, token, tn)) return true;
  }
  return false;
}

bool HttpHeaders::validName(const string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenChar((unsigned char)c)) return false;
  return true;
}

bool HttpHeaders::validValue(const string& value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool HttpHeaders::addHeader(const string& name, const string& value, bool replace) {
  if (!validName(name) || !validValue(value)) return false;
  if (replace) {
    for (unsigned i = 0; i < h_.size(); ++i) {
      if (!equalsNoCase(h_[i].name.data(), h_[i].name.size(), name.data(), name.size())) continue;
      h_[i].value = value;
      // Later duplicates go from the back, so an erase does not shift the entries still to be
      // checked. With 4 fields and the match at i = 1, j runs 3, then 2.
      for (unsigned j = unsigned(h_.size()); j-- > i + 1;)
        if (equalsNoCase(h_[j].name.data(), h_[j].name.size(), name.data(), name.size()))
          h_.erase(h_.begin() + j);
      return true;
    }
  }
  HttpHeader f;
  f.name = name;
  f.value = value;
  h_.push_back(std::move(f));
  return true;
}

bool HttpHeaders::findHeader(const char* name, string* value) const {
  unsigned n = unsigned(strlen(name));
  for (const HttpHeader& f : h_) {
    if (equalsNoCase(f.name.data(), f.name.size(), name, n)) {
      if (value) *value = f.value;
      return true;
    }
  }
  return false;
}

// findHeader leaves v untouched when the field is absent, which gives the empty result.
string HttpHeaders::getHeader(const char* name) const {
  string v;
  findHeader(name, &v);
  return v;
}

vector<string> HttpHeaders::getHeaders(const char* name) const {
  vector<string> r;
  unsigned n = unsigned(strlen(name));
  for (const HttpHeader& f : h_)
    if (equalsNoCase(f.name.data(), f.name.size(), name, n)) r.push_back(f.value);
  return r;
}

unsigned HttpHeaders::removeHeader(const char* name) {
  unsigned n = unsigned(strlen(name));
  unsigned removed = 0;
  // Counting down keeps the remaining indexes right after each erase, and the test before the
  // decrement lets the unsigned index stop at 0.
  for (unsigned i = unsigned(h_.size()); i-- > 0;) {
    if (equalsNoCase(h_[i].name.data(), h_[i].name.size(), name, n)) {
      h_.erase(h_.begin() + i);
      ++removed;
    }
  }
  return removed;
}

void HttpHeaders::writeTo(string& out) const {
  for (const HttpHeader& f : h_) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
}

// Fields are appended as they are read, so after a false return out still holds those before the
// bad line. A last line without LF is accepted.
bool HttpHeaders::parseLines(const char* p, unsigned n, HttpHeaders& out) {
  unsigned i = 0;
  while (i < n) {
    unsigned s = i;
    while (i < n && p[i] != '\n') ++i;
    unsigned e = i;
    if (i < n) ++i;  // past LF
    if (e > s && p[e - 1] == '\r') --e;
    if (e == s) return false;                   // an empty line inside the block
    if (p[s] == ' ' || p[s] == '\t') return false;  // obsolete line folding
    unsigned c = s;
    while (c < e && p[c] != ':') ++c;
    if (c == e) return false;
    HttpHeader f;
    f.name.assign(p + s, c - s);
    // This also refuses a blank before the colon: "Host : a" gives the name "Host ", and a space
    // is not a token character.
    if (!validName(f.name)) return false;
    unsigned vs = c + 1;
    while (vs < e && (p[vs] == ' ' || p[vs] == '\t')) ++vs;
    unsigned ve = e;
    while (ve > vs && (p[ve - 1] == ' ' || p[ve - 1] == '\t')) --ve;
    // For "Host:  a b " the name is "Host" and the value "a b"; blanks inside the value stay.
    f.value.assign(p + vs, ve - vs);
    for (char ch : f.value) {
      unsigned char u = (unsigned char)ch;
      // Tab is the one control character let through; bytes from 0x80 up pass as well.
      if ((u < 0x20 && ch != '\t') || u == 0x7f) return false;
    }
    out.h_.push_back(std::move(f));
  }
  return true;
}

}  // namespace http
