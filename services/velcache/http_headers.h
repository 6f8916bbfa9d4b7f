// Header lists of HTTP messages, the hop-by-hop set and the reason phrases.
#pragma once

#include "core/string.h"
#include "core/vector.h"

struct HttpHeader {
  string name;
  string value;
};

// Headers in arrival order; names compare without case.
class HeaderList {
 public:
  // Index of the first header named `name`, or -1.
  int find(const char* name) const;
  const string* value(const char* name) const;
  void add(const char* name, const string& value);
  void add(const char* name, unsigned nameLen, const char* value, unsigned valueLen);
  // Replaces the first one's value and removes the later ones.
  void set(const char* name, const string& value);
  // Appends ", " + text to the first one's value (or adds the header).
  void appendValue(const char* name, const string& text);
  void remove(const char* name);
  void removeAt(unsigned i);
  // Keeps the entries' text buffers for the next message (a few dozen).
  void clear();
  unsigned size() const { return n_; }
  const HttpHeader& operator[](unsigned i) const { return items_[i]; }
  HttpHeader& operator[](unsigned i) { return items_[i]; }

  // Takes out the hop-by-hop headers and the 1xx warnings.
  void removeHopByHop();

 private:
  // items_[0, n_) are the headers; the entries after them are spare ones
  // whose buffers the next add reuses.
  vector<HttpHeader> items_;
  unsigned n_ = 0;
};

// True when the comma-separated value lists `item` as one whole item
// (case and blanks around items ignored).
bool headerHasItem(const string& value, const char* item);

// The RFC 2616 reason phrase, or "" for other codes.
const char* reasonPhrase(unsigned code);
