// The web front end's settings: listening port and address, limits, and the
// routes from a request path prefix to a servlet handler [service, handler].
//
// File (rootPath("/zelu/etc/webfront") unless given), one setting a line,
// "#" starts a comment:
//   port 80
//   listen ::                 (address to bind; "::" = every address)
//   body_limit 524288         (largest request body, bytes)
//   reply_timeout 30000       (wait for a servlet, ms)
//   idle_timeout 30000        (idle connection, ms)
//   head_timeout 10000        (whole request head, ms)
//   max_connections 64        (connections at once)
//   max_per_client 16         (connections from one client address)
//   route /scep/ 19 14        (prefix, service, handler)
#pragma once

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"

namespace webfront {

struct Route {
  string prefix;  // without a trailing "/" (except the root "/")
  unsigned service = 0;
  unsigned handler = 0;
};

struct Config {
  unsigned port = 80;
  IPAddr6 listen{};  // :: = every address
  unsigned bodyLimit = 512u * 1024;
  unsigned replyTimeoutMs = 30000;
  unsigned idleTimeoutMs = 30000;
  unsigned headTimeoutMs = 10000;
  unsigned maxConnections = 64;
  unsigned maxPerClient = 16;
  vector<Route> routes;

  // Reads the settings text; false with `err` = "line N: ..." for a line
  // that is not understood (nothing is half applied).
  bool parse(const string& text, string* err);
  // The route of the longest prefix that holds `path` at a segment
  // boundary ("/graphs" holds "/graphs" and "/graphs/x", not "/graphsx").
  const Route* match(const string& path) const;
};

}  // namespace webfront
