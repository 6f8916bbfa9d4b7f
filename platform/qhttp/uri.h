// http::Uri: an absolute URL split into its parts.
//
//   scheme://[user[:password]@]host[:port][/path][?query][#fragment]
//
// The scheme is kept lower-case; the host keeps its case, and an IPv6
// literal is written in brackets in the text but kept without them here.
// `path` is the request target: everything from the first "/" after the host
// (query included, fragment dropped), "/" when the URL gives none. `port` is
// 0 when the URL names none (defaultPort() then applies). User and password
// are kept percent-decoded.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"

namespace http {

class Uri {
 public:
  Uri() {}
  explicit Uri(const string& text) { parse(text); }
  explicit Uri(const char* text) { parse(string(text)); }

  // Replaces the parts; false (and valid() false) for text that is not an
  // absolute URL with a host.
  bool parse(const string& text);
  bool valid() const { return valid_; }
  // What parse() found wrong, "" after a success.
  const char* error() const { return error_; }

  string scheme;
  string user;
  string password;
  string host;
  uint16_t port = 0;
  string path;
  bool hasPassword = false;  // the URL carried ":password" (possibly empty)

  // 443 for "https", 80 otherwise.
  uint16_t defaultPort() const;
  // port, or defaultPort() when the URL named none.
  uint16_t effectivePort() const { return port ? port : defaultPort(); }
  bool isHttps() const { return scheme == "https"; }
  // The host as an IPv4 / IPv6 literal.
  bool hostIsIPv4() const;
  bool hostIsIPv6() const;
  // True when the host is a literal; `a` gets it (IPv4 as a mapped address).
  bool hostAddress(IPAddr6* a) const;
  // "host" or "[v6]", with ":port" when the URL named a port (the form of a
  // Host header).
  string hostPort() const;
  // The URL as text. With `withPassword` false a password is written as
  // "<hidden>" so that the text can be logged.
  string str(bool withPassword = true) const;

 private:
  bool fail(const char* why) {
    error_ = why;
    return false;
  }

  bool valid_ = false;
  const char* error_ = "";
};

}  // namespace http
