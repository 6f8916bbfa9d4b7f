#include "platform/qhttp/uri.h"

namespace http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of the user information; false for a broken escape.
bool decodeInto(const char* p, unsigned n, string& out) {
  out.clear();
  for (unsigned i = 0; i < n; ++i) {
    if (p[i] != '%') {
      out.push_back(p[i]);
      continue;
    }
    if (i + 2 >= n) return false;
    int h = hexValue(p[i + 1]);
    int l = hexValue(p[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(char(h * 16 + l));
    i += 2;
  }
  return true;
}

void encodeUserInfo(const string& in, string& out) {
  static const char hex[] = "0123456789ABCDEF";
  for (char c : in) {
    unsigned char u = (unsigned char)c;
    bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters never allowed anywhere in a URL we send: controls, space and
// DEL (they would break the request line or smuggle headers).
bool hasBadChar(const string& s) {
  for (char c : s) {
    unsigned char u = (unsigned char)c;
    if (u <= 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool validHostChars(const string& h) {
  for (char c : h) {
    unsigned char u = (unsigned char)c;
    bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool Uri::parse(const string& text) {
  valid_ = false;
  scheme.clear();
  user.clear();
  password.clear();
  host.clear();
  port = 0;
  path.clear();
  hasPassword = false;
  error_ = "";
  if (text.empty()) return fail("empty URL");
  if (hasBadChar(text)) return fail("space or control character in the URL");

  const char* s = text.data();
  unsigned n = text.size();
  unsigned i = 0;
  while (i < n && isSchemeChar(s[i], i == 0)) ++i;
  if (i == 0) return fail("no scheme");
  if (i + 3 > n || s[i] != ':' || s[i + 1] != '/' || s[i + 2] != '/') return fail("no :// after the scheme");
  for (unsigned k = 0; k < i; ++k) {
    char c = s[k];
    scheme.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
  }
  unsigned a = i + 3;  // authority start
  unsigned e = a;
  while (e < n && s[e] != '/' && s[e] != '?' && s[e] != '#') ++e;

  // user information: up to the last '@' of the authority
  unsigned hs = a;
  for (unsigned k = a; k < e; ++k)
    if (s[k] == '@') hs = k + 1;
  if (hs > a) {
    unsigned ue = hs - 1;
    unsigned colon = ue;
    for (unsigned k = a; k < ue; ++k)
      if (s[k] == ':') {
        colon = k;
        break;
      }
    if (!decodeInto(s + a, colon - a, user)) return fail("broken %-escape in the user name");
    if (colon < ue) {
      hasPassword = true;
      if (!decodeInto(s + colon + 1, ue - colon - 1, password)) return fail("broken %-escape in the password");
    }
  }

  unsigned pe = e;  // end of the host
  if (hs < e && s[hs] == '[') {
    unsigned close = hs;
    while (close < e && s[close] != ']') ++close;
    if (close == e) return fail("no ] after the IPv6 address");
    host.assign(s + hs + 1, close - hs - 1);
    IPAddr6 tmp;
    if (!tmp.fromStr(host.data(), host.size())) return fail("bad IPv6 address");
    pe = close + 1;
    if (pe < e && s[pe] != ':') return fail("bad character after the IPv6 address");
  } else {
    while (pe > hs && s[pe - 1] >= '0' && s[pe - 1] <= '9') --pe;
    if (pe > hs && s[pe - 1] == ':') {
      --pe;
    } else {
      pe = e;
    }
    host.assign(s + hs, pe - hs);
    if (!validHostChars(host)) return fail("bad character in the host name");
  }
  if (host.empty()) return fail("no host");
  if (pe < e) {  // ":port"
    unsigned long v = 0;
    unsigned k = pe + 1;
    if (k == e) return fail("empty port");
    for (; k < e; ++k) {
      if (s[k] < '0' || s[k] > '9') return fail("bad character in the port");
      v = v * 10 + unsigned(s[k] - '0');
      if (v > 65535) return fail("port out of range (1-65535)");
    }
    if (v == 0) return fail("port out of range (1-65535)");
    port = uint16_t(v);
  }

  unsigned fe = e;
  while (fe < n && s[fe] != '#') ++fe;
  if (e < fe && s[e] == '/') {
    path.assign(s + e, fe - e);
  } else {
    path = "/";
    if (e < fe) path.append(s + e, fe - e);  // "?query" right after the host
  }
  valid_ = true;
  return true;
}

uint16_t Uri::defaultPort() const { return scheme == "https" ? 443 : 80; }

bool Uri::hostIsIPv4() const {
  IPAddr a;
  return !host.empty() && a.fromStr(host.data(), host.size());
}

bool Uri::hostIsIPv6() const {
  if (host.empty() || host.find(':') < 0) return false;
  IPAddr6 a;
  return a.fromStr(host.data(), host.size());
}

bool Uri::hostAddress(IPAddr6* out) const {
  IPAddr a4;
  if (!host.empty() && a4.fromStr(host.data(), host.size())) {
    out->setIPv4(a4.addr);
    return true;
  }
  if (hostIsIPv6()) return out->fromStr(host.data(), host.size());
  return false;
}

string Uri::hostPort() const {
  string r;
  if (host.find(':') >= 0) {
    r = "[";
    r += host;
    r += "]";
  } else {
    r = host;
  }
  if (port) {
    r += ":";
    r += to_string(unsigned(port));
  }
  return r;
}

string Uri::str(bool withPassword) const {
  string r = scheme;
  r += "://";
  if (!user.empty() || hasPassword) {
    encodeUserInfo(user, r);
    if (hasPassword) {
      r += ":";
      if (withPassword) {
        encodeUserInfo(password, r);
      } else {
        r += "<hidden>";
      }
    }
    r += "@";
  }
  r += hostPort();
  r += path;
  return r;
}

}  // namespace http
