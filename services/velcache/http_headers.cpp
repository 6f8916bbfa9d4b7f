/*
 * Keeps a message's headers in a list that reuses its entries, and answers questions about header
 * values and status codes. Lookups scan the live entries from the front, so the first of several
 * headers with one name wins. Adding takes a spare entry before it grows the list, and all
 * removals go through removeAt, which turns the entry into a spare one.
 */
#include "services/velcache/http_headers.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {
// Spare entries kept past a clear: a message with more headers than this
// does not leave them all allocated with its connection.
const unsigned kKeptEntries = 32;
}  // namespace

void HeaderList::clear() {
  // Only the count drops; the old texts stay in the entries until add overwrites them, so nothing
  // may read past n_.
  n_ = 0;
  if (items_.size() > kKeptEntries) items_.resize(kKeptEntries);
}

int HeaderList::find(const char* name) const {
  for (unsigned i = 0; i < n_; ++i)
    if (strcasecmp(items_[i].name.c_str(), name) == 0) return int(i);
  return -1;
}

// The pointer leads into the list itself: after an add, a removal or a clear it may dangle or show
// another header's text.
const string* HeaderList::value(const char* name) const {
  int i = find(name);
  return i < 0 ? nullptr : &items_[unsigned(i)].value;
}

void HeaderList::add(const char* name, const string& value) {
  add(name, unsigned(strlen(name)), value.data(), value.size());
}

void HeaderList::add(const char* name, unsigned nameLen, const char* value, unsigned valueLen) {
  // A spare entry exists: assign overwrites its old strings, and the list does not grow or move.
  if (n_ < items_.size()) {
    HttpHeader& h = items_[n_++];
    h.name.assign(name, nameLen);
    h.value.assign(value, valueLen);
    return;
  }
  // The text may lie in an entry that growing the list moves.
  HttpHeader h;
  h.name.assign(name, nameLen);
  h.value.assign(value, valueLen);
  items_.push_back(std::move(h));
  ++n_;
}

void HeaderList::set(const char* name, const string& value) {
  int i = find(name);
  if (i < 0) {
    add(name, value);
    return;
  }
  items_[unsigned(i)].value = value;
  // Runs from the back, because removeAt shifts the later entries down and those have already been
  // checked. With the first match at 1 and four headers, it visits 3 and then 2, never the entry
  // just set.
  for (unsigned j = n_; j-- > unsigned(i) + 1;)
    if (strcasecmp(items_[j].name.c_str(), name) == 0) removeAt(j);
}

void HeaderList::appendValue(const char* name, const string& text) {
  int i = find(name);
  if (i < 0) {
    add(name, text);
    return;
  }
  string& v = items_[unsigned(i)].value;
  v.append(", ");
  v.append(text);
}

void HeaderList::remove(const char* name) {
  for (unsigned j = n_; j-- > 0;)
    if (strcasecmp(items_[j].name.c_str(), name) == 0) removeAt(j);
}

// The entry moves behind the headers as a spare one; the order of the
// others stays.
void HeaderList::removeAt(unsigned i) {
  if (i >= n_) return;
  // Swapping instead of copying keeps each text buffer in use. Removing index 0 of A, B, C gives
  // B, A, C and then B, C, A; the lower count leaves A as the spare.
  for (unsigned j = i; j + 1 < n_; ++j) {
    items_[j].name.swap(items_[j + 1].name);
    items_[j].value.swap(items_[j + 1].value);
  }
  --n_;
}

static bool isHopByHop(const string& name) {
  static const char* const hop[] = {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                                    "Proxy-Connection", "TE", "Trailers", "Upgrade"};
  // The first word of the name.
  unsigned n = 0;
  while (n < name.size() && name[n] != ' ' && name[n] != '\t') ++n;
  // Comparing the lengths first stops a mere prefix from matching, such as "TE" against "Test".
  for (const char* h : hop)
    if (strlen(h) == n && strncasecmp(name.c_str(), h, n) == 0) return true;
  return false;
}

void HeaderList::removeHopByHop() {
  for (unsigned j = n_; j-- > 0;) {
    const HttpHeader& h = items_[j];
    bool drop = isHopByHop(h.name);
    if (!drop && strcasecmp(h.name.c_str(), "Warning") == 0) {
      // atoi reads the leading warn-code: a value starting with 110 is dropped, one starting with
      // 214 stays, and text without a number gives 0 and stays.
      int code = atoi(h.value.c_str());
      drop = code >= 100 && code <= 199;
    }
    if (drop) removeAt(j);
  }
}

bool headerHasItem(const string& value, const char* item) {
  size_t n = strlen(item);
  const char* p = value.c_str();
  const char* end = p + value.size();
  // For "close, TE" and item "te", the first round compares "close" and fails on length; the
  // second trims the blank and matches "TE". An empty value makes one round with an empty item.
  while (p <= end) {
    const char* comma = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
    const char* e = comma ? comma : end;
    const char* a = p;
    const char* b = e;
    while (a < b && (*a == ' ' || *a == '\t')) ++a;
    while (b > a && (b[-1] == ' ' || b[-1] == '\t')) --b;
    if (size_t(b - a) == n && strncasecmp(a, item, n) == 0) return true;
    if (!comma) break;
    p = comma + 1;
  }
  return false;
}

// Unlisted codes give an empty string, not null, so the result can be printed unchecked.
const char* reasonPhrase(unsigned code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "()";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version not supported";
    default: return "";
  }
}
