#include "services/velcache/http_headers.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

int HeaderList::find(const char* name) const {
  for (unsigned i = 0; i < items_.size(); ++i)
    if (strcasecmp(items_[i].name.c_str(), name) == 0) return int(i);
  return -1;
}

const string* HeaderList::value(const char* name) const {
  int i = find(name);
  return i < 0 ? nullptr : &items_[unsigned(i)].value;
}

void HeaderList::add(const char* name, const string& value) {
  HttpHeader h;
  h.name = name;
  h.value = value;
  items_.push_back(std::move(h));
}

void HeaderList::set(const char* name, const string& value) {
  int i = find(name);
  if (i < 0) {
    add(name, value);
    return;
  }
  items_[unsigned(i)].value = value;
  for (unsigned j = items_.size(); j-- > unsigned(i) + 1;)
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
  for (unsigned j = items_.size(); j-- > 0;)
    if (strcasecmp(items_[j].name.c_str(), name) == 0) removeAt(j);
}

void HeaderList::removeAt(unsigned i) { items_.erase(items_.begin() + i); }

static bool isHopByHop(const string& name) {
  static const char* const hop[] = {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                                    "Proxy-Connection", "TE", "Trailers", "Upgrade"};
  // The first word of the name.
  unsigned n = 0;
  while (n < name.size() && name[n] != ' ' && name[n] != '\t') ++n;
  for (const char* h : hop)
    if (strlen(h) == n && strncasecmp(name.c_str(), h, n) == 0) return true;
  return false;
}

void HeaderList::removeHopByHop() {
  for (unsigned j = items_.size(); j-- > 0;) {
    const HttpHeader& h = items_[j];
    bool drop = isHopByHop(h.name);
    if (!drop && strcasecmp(h.name.c_str(), "Warning") == 0) {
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
