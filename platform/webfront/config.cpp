/*
 * Turns the settings text into a Config and picks the route for a request path. Parsing cuts each
 * line into words, checks them on a working copy and takes the copy over once every line has
 * passed. Matching then walks the stored routes and relies on their prefixes having lost trailing
 * slashes.
 */
#include "platform/webfront/config.h"

#include <stdlib.h>

#include "platform/qweb/servlet_message.h"

namespace webfront {

namespace {

// Takes decimal digits only, so a sign or an empty word fails. Ten characters are enough for
// 4294967295, the largest limit passed in; *out is written only on success.
bool number(const string& s, unsigned long max, unsigned* out) {
  if (s.empty() || s.size() > 10) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > max) return false;
  *out = unsigned(v);
  return true;
}

// A carriage return counts as a blank, so lines ending in CR LF give the same words as lines
// ending in LF.
vector<string> words(const string& line) {
  vector<string> w;
  unsigned i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    unsigned s = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > s) w.push_back(line.substr(s, i - s));
  }
  return w;
}

}  // namespace

bool Config::parse(const string& text, string* err) {
  Config c = *this;
  // Settings the text leaves out keep their present values, but routes start empty: a caller
  // parsing extra settings must put its routes back.
  c.routes.clear();
  vector<string> lines = text.split('\n');
  for (unsigned n = 0; n < lines.size(); ++n) {
    string line = lines[n];
    int hash = line.find('#');
    if (hash >= 0) line.resize(unsigned(hash));
    vector<string> w = words(line);
    if (w.empty()) continue;
    bool ok = false;
    const string& k = w[0];
    if (k == "port" && w.size() == 2) {
      ok = number(w[1], 65535, &c.port);
    } else if (k == "listen" && w.size() == 2) {
      IPAddr a4;
      if (a4.fromStr(w[1].data(), w[1].size())) {
        c.listen.setIPv4(a4.addr);
        ok = true;
      } else {
        ok = c.listen.fromStr(w[1].data(), w[1].size());
      }
    } else if (k == "body_limit" && w.size() == 2) {
      ok = number(w[1], web::MAX_BODY, &c.bodyLimit);
    } else if (k == "reply_timeout" && w.size() == 2) {
      ok = number(w[1], 3600000, &c.replyTimeoutMs) && c.replyTimeoutMs > 0;
    } else if (k == "idle_timeout" && w.size() == 2) {
      ok = number(w[1], 3600000, &c.idleTimeoutMs) && c.idleTimeoutMs > 0;
    } else if (k == "head_timeout" && w.size() == 2) {
      ok = number(w[1], 3600000, &c.headTimeoutMs) && c.headTimeoutMs > 0;
    } else if (k == "max_connections" && w.size() == 2) {
      ok = number(w[1], 4096, &c.maxConnections) && c.maxConnections > 0;
    } else if (k == "max_per_client" && w.size() == 2) {
      ok = number(w[1], 4096, &c.maxPerClient) && c.maxPerClient > 0;
    } else if (k == "route" && w.size() == 4 && w[1].size() && w[1][0] == '/') {
      Route r;
      // "/scep/" is stored as "/scep"; "/" survives because the loop stops at one character.
      r.prefix = w[1];
      while (r.prefix.size() > 1 && r.prefix.back() == '/') r.prefix.resize(r.prefix.size() - 1);
      ok = number(w[2], 0xffffffffu, &r.service) && number(w[3], 0xffffffffu, &r.handler) && r.service != 0;
      if (ok) c.routes.push_back(r);
    }
    if (!ok) {
      *err = "line " + to_string(n + 1) + ": " + lines[n];
      return false;
    }
  }
  *this = c;
  return true;
}

// The result points into routes, so changing that vector invalidates it; null means no route.
// Among equal prefixes the first listed wins, since a later one must be strictly longer.
const Route* Config::match(const string& path) const {
  const Route* best = nullptr;
  for (const Route& r : routes) {
    const string& p = r.prefix;
    bool holds;
    if (p == "/") {
      holds = !path.empty() && path[0] == '/';
    } else {
      holds = path.size() >= p.size() && memcmp(path.data(), p.data(), p.size()) == 0 &&
              (path.size() == p.size() || path[p.size()] == '/');
    }
    if (holds && (!best || p.size() > best->prefix.size())) best = &r;
  }
  return best;
}

}  // namespace webfront
