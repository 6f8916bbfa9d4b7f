/*
 * Holds ordered rule tables that decide a request by its addresses, ports, method, server, host
 * and path, with the first matching rule giving the action. A rule gets its fields from a message
 * through load(), then compile() turns its host and path patterns into expressions, and only after
 * that can matches() test them. The handler runs compile() whenever a rule is added, changed,
 * restored or copied, and match() walks the rules in table order. Built-in defaults and rules
 * converted from an older store take the same way in, through addBuilt().
 */
#include "services/velcache/acl.h"

#include <arpa/inet.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"

namespace {

const zl::be32_id K_SRC_START(50), K_SRC_END(51), K_DST_START(52), K_DST_END(53);
const zl::addr6_id K_SRC_PREFIX(101), K_DST_PREFIX(103);
const zl::u32_id K_SRC_LEN(102), K_DST_LEN(104);
const zl::bool_id K_SRC_ON(418), K_SRC_NEG(200), K_DST_ON(419), K_DST_NEG(202);
const zl::u32_array_id K_PORTS(3006);
// These two repeat the first port range beside the full list; load() reads them only when the list
// is absent.
const zl::u32_id K_PORT_START(9), K_PORT_END(10);
const zl::bool_id K_PORTS_ON(406), K_PORTS_NEG(24);
const zl::string_id K_HOST(3007), K_PATH(3008), K_METHOD(3009), K_REDIRECT(3012);
const zl::bool_id K_HOST_ON(3204), K_HOST_NEG(3104), K_PATH_ON(3205), K_PATH_NEG(3105), K_METHOD_ON(3206),
    K_METHOD_NEG(3106), K_SERVER_ON(3207), K_SERVER_NEG(3107), K_LOCAL_ON(3213), K_LOCAL_NEG(3113);
const zl::u32_id K_SERVER(3011), K_LOCAL(3013), K_ACTION(3014), K_HITS(99);
// Older form of the action, read by load() but not written by save(); the built-in defaults use it
// too.
const zl::bool_id K_OLD_ACTION(3010), K_OLD_REDIRECT(3208);

uint32_t hostOrder(uint32_t be) { return ntohl(be); }

bool allZero(const IPAddr6& a) {
  for (unsigned char c : a.b)
    if (c) return false;
  return true;
}

// Whole bytes are compared first, then the leftover bits. A length of 20 gives 2 full bytes and 4
// bits, so the mask is 0xf0. With no leftover bits it must return early: at 128 the next index
// would be 16, past the address.
bool prefixHas(const IPAddr6& p, uint32_t len, const IPAddr6& a) {
  if (len > 128) len = 128;
  unsigned full = len / 8, rest = len % 8;
  if (memcmp(p.b, a.b, full) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = uint8_t(0xff << (8 - rest));
  return (p.b[full] & mask) == (a.b[full] & mask);
}

// The IPv4 address sits in the last four of the 16 bytes, in network order. The result is in host
// order so that ranges compare as plain numbers.
uint32_t v4of(const IPAddr6& a) {
  uint32_t w;
  memcpy(&w, a.b + 12, 4);
  return ntohl(w);
}

// An all-zero prefix marks the test as an IPv4 range, so just one of the two forms is written.
void saveAddr(zl::message& m, const AclRule::AddrTest& t, zl::be32_id s, zl::be32_id e, zl::addr6_id p,
              zl::u32_id l, zl::bool_id on, zl::bool_id neg) {
  if (allZero(t.prefix)) {
    m.set(s, htonl(t.start));
    m.set(e, htonl(t.end));
  } else {
    m.set(p, t.prefix);
    m.set(l, t.prefixLen);
  }
  m.set(on, t.on);
  m.set(neg, t.negated);
}

void loadAddr(const zl::message& m, AclRule::AddrTest& t, zl::be32_id s, zl::be32_id e, zl::addr6_id p,
              zl::u32_id l, zl::bool_id on, zl::bool_id neg) {
  // An IPv4 bound clears the prefix, because a nonzero prefix would keep the test in its IPv6
  // form. Keys that are absent leave the rule's present values alone, so a message may carry only
  // the changed fields.
  if (m.has(s) || m.has(e)) {
    memset(&t.prefix, 0, sizeof t.prefix);
    t.prefixLen = 0;
    if (m.has(s)) t.start = hostOrder(m.get(s, 0u));
    if (m.has(e)) t.end = hostOrder(m.get(e, 0u));
  }
  if (m.has(p)) t.prefix = m.get(p, t.prefix);
  if (m.has(l)) t.prefixLen = m.get(l, 0u);
  t.on = m.get(on, t.on);
  t.negated = m.get(neg, t.negated);
}

// An empty message means success. On failure the caller must not call regfree on the expression,
// as regcomp left nothing usable in it.
zl::message compileOne(const string& pattern, regex_t* re) {
  string expr = aclPatternToRegex(pattern);
  int rc = regcomp(re, expr.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
  if (rc == 0) return zl::message();
  char buf[1024];
  regerror(rc, re, buf, sizeof buf);
  return zl::failedMsg("regular expression '" + expr + "' is not valid: " + string(buf));
}

bool patternMatches(const regex_t& re, const LiteralPattern& text, const string& s) {
  if (text.on) return text.matches(s.c_str());
  return regexec(&re, s.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace

// A leading ':' passes the rest through as a regular expression, unanchored. Otherwise '*' and '?'
// are wildcards and the result is anchored at both ends: "*.example.com" becomes
// "^.*\.example\.com$".
string aclPatternToRegex(const string& p) {
  if (p.empty()) return string();
  if (p[0] == ':') return p.substr(1);
  string out("^");
  for (unsigned i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '*') {
      out.append(".*");
    } else if (c == '?') {
      out.push_back('.');
    } else if (strchr("$()+.[]^{|", c)) {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\\') {
      // A backslash and the character after it are copied as a pair, so "\*" means a literal star.
      // A backslash at the very end is doubled and stands for itself.
      out.push_back('\\');
      if (i + 1 < p.size())
        out.push_back(p[++i]);
      else
        out.push_back('\\');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('$');
  return out;
}

bool AclRule::AddrTest::v6() const { return !allZero(prefix); }

// An IPv6 address is never inside an IPv4 range, so a negated range lets every IPv6 address pass.
// An IPv4 address tested against a prefix is compared in its 16-byte form.
bool AclRule::AddrTest::inside(const IPAddr6& a) const {
  if (a.isIPv4()) {
    if (v6()) return prefixHas(prefix, prefixLen, a);
    uint32_t h = v4of(a);
    return start <= h && h <= end;
  }
  return v6() && prefixHas(prefix, prefixLen, a);
}

string AclRule::name() const { return (table_ ? table_->displayName() : string()) + " rule"; }

void AclRule::save(zl::message& m, unsigned flags) const {
  saveAddr(m, src, K_SRC_START, K_SRC_END, K_SRC_PREFIX, K_SRC_LEN, K_SRC_ON, K_SRC_NEG);
  saveAddr(m, dst, K_DST_START, K_DST_END, K_DST_PREFIX, K_DST_LEN, K_DST_ON, K_DST_NEG);
  // Ranges are flattened to start, end, start, end; load() pairs them up again.
  vector<uint32_t> pairs;
  for (const AclPortRange& r : ports) {
    pairs.push_back(r.start);
    pairs.push_back(r.end);
  }
  m.set(K_PORTS, pairs);
  m.set(K_PORTS_ON, !ports.empty());
  if (!ports.empty()) {
    m.set(K_PORT_START, ports[0].start);
    m.set(K_PORT_END, ports[0].end);
  }
  m.set(K_PORTS_NEG, portsNegated);
  m.set(K_HOST, host);
  m.set(K_HOST_ON, hostOn);
  m.set(K_HOST_NEG, hostNeg);
  m.set(K_PATH, path);
  m.set(K_PATH_ON, pathOn);
  m.set(K_PATH_NEG, pathNeg);
  m.set(K_METHOD, method);
  m.set(K_METHOD_ON, methodOn);
  m.set(K_METHOD_NEG, methodNeg);
  m.set(K_SERVER, server);
  m.set(K_SERVER_ON, serverOn);
  m.set(K_SERVER_NEG, serverNeg);
  m.set(K_LOCAL, localPort);
  m.set(K_LOCAL_ON, localOn);
  m.set(K_LOCAL_NEG, localNeg);
  m.set(K_ACTION, action);
  m.set(K_REDIRECT, redirect);
  m.set(K_HITS, hits);
  m.set(STD_DISABLED, disabled);
  if (dynamic) m.set(STD_DYNAMIC, true);
  m.set(STD_COMMENT, comment);
}

void AclRule::load(const zl::message& m, unsigned flags) {
  loadAddr(m, src, K_SRC_START, K_SRC_END, K_SRC_PREFIX, K_SRC_LEN, K_SRC_ON, K_SRC_NEG);
  loadAddr(m, dst, K_DST_START, K_DST_END, K_DST_PREFIX, K_DST_LEN, K_DST_ON, K_DST_NEG);
  // Without this key the present ranges stay. With it they are rebuilt, and false leaves the list
  // empty, which matches() takes as no port test.
  if (m.has(K_PORTS_ON)) {
    ports.clear();
    bool on = m.get(K_PORTS_ON, false);
    if (on && m.has(K_PORTS)) {
      const vector<uint32_t>& a = *m.find(K_PORTS);
      for (unsigned i = 0; i < a.size(); i += 2) {
        // An odd last element becomes a range of one port, and a pair of zeros is dropped.
        AclPortRange r{a[i], i + 1 < a.size() ? a[i + 1] : a[i]};
        if (r.start != 0 || r.end != 0) ports.push_back(r);
      }
    } else if (on && (m.has(K_PORT_START) || m.has(K_PORT_END))) {
      // A missing bound opens the range on that side: an end of 1023 alone gives 0 to 1023.
      ports.push_back(AclPortRange{m.get(K_PORT_START, 0u), m.get(K_PORT_END, 65535u)});
    }
  }
  portsNegated = m.get(K_PORTS_NEG, portsNegated);
  host = m.get(K_HOST, host);
  hostOn = m.get(K_HOST_ON, hostOn);
  hostNeg = m.get(K_HOST_NEG, hostNeg);
  path = m.get(K_PATH, path);
  pathOn = m.get(K_PATH_ON, pathOn);
  pathNeg = m.get(K_PATH_NEG, pathNeg);
  method = m.get(K_METHOD, method);
  methodOn = m.get(K_METHOD_ON, methodOn);
  methodNeg = m.get(K_METHOD_NEG, methodNeg);
  server = m.get(K_SERVER, server);
  serverOn = m.get(K_SERVER_ON, serverOn);
  serverNeg = m.get(K_SERVER_NEG, serverNeg);
  localPort = m.get(K_LOCAL, localPort);
  localOn = m.get(K_LOCAL_ON, localOn);
  localNeg = m.get(K_LOCAL_NEG, localNeg);
  redirect = m.get(K_REDIRECT, redirect);
  action = m.get(K_ACTION, action);
  // The older keys override the action just read: false gives 0, true gives 1, and true with the
  // old redirect flag gives 2.
  if (m.has(K_OLD_ACTION)) action = !m.get(K_OLD_ACTION, false) ? 0 : (m.get(K_OLD_REDIRECT, false) ? 2 : 1);
  // Must follow the action's final value, since the scheme's 7 characters are cut only for action
  // 2.
  if (action == 2 && redirect.compare(0, 7, "http://") == 0) redirect = redirect.substr(7);
  hits = m.get(K_HITS, hits);
  disabled = m.get(STD_DISABLED, disabled);
  // Unlike the other fields, this falls back to false rather than to the present value, so a
  // message must say so each time for a rule to be dynamic. checkSet() relies on the difference.
  dynamic = m.get(STD_DYNAMIC, false);
  comment = m.get(STD_COMMENT, comment);
}

// The compiled expressions are left out because each rule frees its own; the caller has to run
// compile() afterwards. A new field of the rule must be added here as well as in save() and
// load().
void AclRule::copyFrom(const AclRule& o) {
  src = o.src;
  dst = o.dst;
  ports = o.ports;
  portsNegated = o.portsNegated;
  host = o.host;
  path = o.path;
  method = o.method;
  hostOn = o.hostOn;
  hostNeg = o.hostNeg;
  pathOn = o.pathOn;
  pathNeg = o.pathNeg;
  methodOn = o.methodOn;
  methodNeg = o.methodNeg;
  server = o.server;
  serverOn = o.serverOn;
  serverNeg = o.serverNeg;
  localPort = o.localPort;
  localOn = o.localOn;
  localNeg = o.localNeg;
  action = o.action;
  redirect = o.redirect;
  hits = o.hits;
  disabled = o.disabled;
  dynamic = o.dynamic;
  comment = o.comment;
}

// The flags guard against freeing an expression twice, as both the destructor and compile() come
// through here.
void AclRule::freeExpressions() {
  if (hostCompiled_) regfree(&hostRe_);
  if (pathCompiled_) regfree(&pathRe_);
  hostCompiled_ = pathCompiled_ = false;
  hostText_.on = pathText_.on = false;
}

// Both patterns compile or neither is kept: if the path fails, the host expression is freed again.
// Call it after any change to host or path, or matches() goes on using the old patterns.
zl::message AclRule::compile() {
  freeExpressions();
  zl::message err = compileOne(host, &hostRe_);
  if (zl::isError(err)) return err;
  hostCompiled_ = true;
  err = compileOne(path, &pathRe_);
  if (zl::isError(err)) {
    regfree(&hostRe_);
    hostCompiled_ = false;
    return err;
  }
  pathCompiled_ = true;
  hostText_.take(aclPatternToRegex(host));
  pathText_.take(aclPatternToRegex(path));
  return zl::message();
}

// Every enabled test must pass. Each compares its result with its negation flag and fails when
// they are equal: a plain test (false) fails on no match, a negated one (true) fails on a match.
bool AclRule::matches(const AclInput& in) const {
  if (disabled) return false;
  if (src.on && src.inside(in.source) == src.negated) return false;
  // Without a known destination the address counts as outside, so a plain test fails and a negated
  // one passes.
  if (dst.on && (in.haveDest && dst.inside(in.dest)) == dst.negated) return false;
  // Several ranges act as one set, and negation applies to the whole set: with 443 and 563
  // negated, port 80 passes and 443 does not.
  if (!ports.empty()) {
    bool inside = false;
    for (const AclPortRange& r : ports) inside = inside || (r.start <= in.destPort && in.destPort <= r.end);
    if (inside == portsNegated) return false;
  }
  if (serverOn && (server == in.server) == serverNeg) return false;
  if (methodOn && (method == in.method) == methodNeg) return false;
  if (hostOn && hostCompiled_ && patternMatches(hostRe_, hostText_, in.host) == hostNeg) return false;
  if (pathOn && pathCompiled_ && patternMatches(pathRe_, pathText_, in.path) == pathNeg) return false;
  if (localOn && (localPort == in.localPort) == localNeg) return false;
  return true;
}

AclHandler::AclHandler(const char* storePath, const char* displayName, uint32_t defaultAction)
    : AOmap(storePath), name_(displayName), default_(defaultAction) {
  // Commands 5 and 6 are the hit counter resets answered in cmdUnknown().
  set_policy(5, 0x80);
  set_policy(6, 0x80);
}

void AclHandler::copyObject(Object* dst, const Object* src) {
  static_cast<AclRule*>(dst)->copyFrom(*static_cast<const AclRule*>(src));
  static_cast<AclRule*>(dst)->compile();
}

zl::message AclHandler::checkRestore(Object* obj) { return static_cast<AclRule*>(obj)->compile(); }

zl::message AclHandler::checkAdd(Object* obj) {
  AclRule* r = static_cast<AclRule*>(obj);
  // A path pattern may start with '/', with ':' for an expression, or with a wildcard; others are
  // refused.
  if (r->pathOn && !r->path.empty() && !strchr("/:?*", r->path[0]))
    return zl::failedMsg("path will never match - it should start with '/'");
  for (const AclPortRange& p : r->ports)
    if (p.end > 65535 || (p.start == 0 && p.end == 0)) return zl::failedMsg("invalid destination port");
  if (r->localOn) {
    bool known = false;
    // The local port must be among those the callback lists. With no callback set, every rule with
    // a local port test is refused, so setPortsCheck() has to come before such rules are added.
    if (ports_)
      for (uint32_t p : ports_()) known = known || p == r->localPort;
    if ((r->localNeg && r->localPort == 0) || !known) return zl::failedMsg("invalid local port");
  }
  return r->compile();
}

zl::message AclHandler::checkSet(Object* obj, Object* old) {
  if (static_cast<AclRule*>(old)->dynamic && !static_cast<AclRule*>(obj)->dynamic)
    return zl::errorMsg(ERR_INUSE, "dynamic entry cannot be changed");
  return checkAdd(obj);
}

// The rule is owned here until add() accepts it; a refusal by the checks or by add() deletes it
// and returns false.
bool AclHandler::addBuilt(const zl::message& fields) {
  AclRule* r = new AclRule(this);
  r->load(fields, SAVE_DEFAULT);
  if (zl::isError(checkAdd(r))) {
    delete r;
    return false;
  }
  if (!add(r)) {
    delete r;
    return false;
  }
  return true;
}

void AclHandler::init() {
  AOmap::init();
  // Defaults go only into a table that is empty after the base class's init, and they do not mark
  // the configuration as custom.
  if (count() != 0) {
    custom_ = true;
    return;
  }
  addDefaults();
}

void AclHandler::addDefaults() {
  // The display name selects the defaults, so changing a table's name also loses them.
  if (name_ == "the proxy access") {
    zl::message a;
    a.set(K_PORTS_ON, true);
    // One pair, so the range is ports 23 to 25.
    a.set(K_PORTS, vector<uint32_t>{23, 25});
    a.set(K_OLD_ACTION, true);
    a.set(STD_COMMENT, "block telnet & spam e-mail relaying");
    addBuilt(a);
    zl::message b;
    b.set(K_PORTS_ON, true);
    b.set(K_PORTS, vector<uint32_t>{443, 443, 563, 563});
    // Matches CONNECT to any port other than 443 and 563, which gives action 1; CONNECT to those
    // two falls through to later rules or the table's default.
    b.set(K_PORTS_NEG, true);
    b.set(K_METHOD, "CONNECT");
    b.set(K_METHOD_ON, true);
    b.set(K_OLD_ACTION, true);
    b.set(STD_COMMENT, "allow CONNECT only to SSL ports 443 [https] and 563 [snews]");
    addBuilt(b);
  } else if (name_ == "cache store") {
    cout << "Adding default cache rules..." << endl;
    // The leading ':' makes these unanchored expressions, so "\?" matches a question mark anywhere
    // in the path.
    for (const char* p : {":\\?", ":\\.php", ":\\.asp"}) {
      zl::message c;
      c.set(K_PATH, p);
      c.set(K_PATH_ON, true);
      c.set(K_OLD_ACTION, true);
      c.set(STD_COMMENT, "don't cache dynamic http pages");
      addBuilt(c);
    }
  }
}

uint32_t AclHandler::match(const AclInput& in, string* text, const AclRule** rule) const {
  if (rule) *rule = nullptr;
  for (const Object* o : objects()) {
    const AclRule* r = static_cast<const AclRule*>(o);
    if (!r->matches(in)) continue;
    // The counter is mutable, so that a lookup on a const table can count. Only the deciding rule
    // is counted, and *text is left untouched for actions 0 and 1.
    ++r->hits;
    if (r->action >= 2 && text) *text = r->redirect;
    if (rule) *rule = r;
    return r->action;
  }
  return default_;
}

zl::message AclHandler::cmdUnknown(const zl::message& req, unsigned cmd) {
  // Command 5 resets the rule with the given id and 6 resets all. An id that matches no rule still
  // reports success.
  if (cmd == 5 || cmd == 6) {
    for (Object* o : objects()) {
      if (cmd == 5 && o->id() != req.get(STD_ID, 0u)) continue;
      static_cast<AclRule*>(o)->hits = 0;
      changed(o, true);
    }
    return zl::message();
  }
  return zl::errorMsg(ERR_NOTIMP, "");
}

zl::message AclHandler::importAcl(const char* oldStorePath) {
  zl::Store old(oldStorePath);
  vector<unsigned> ids = old.ids();
  unsigned records = 0;
  for (unsigned id : ids)
    if (id != 0xffffffffu && id != 0xfffffffeu) ++records;
  // Without older rules the table keeps what it has.
  if (records == 0) return zl::failedMsg("Configuration not found");
  while (first()) remove(first());
  cout << "zl::message importAcl(AclHandler*, const char*)" << endl;
  static const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "CONNECT", "OPTIONS", "DELETE", "TRACE"};
  for (unsigned id : ids) {
    // These two ids were left out of the record count as well, and the two checks must stay the
    // same.
    if (id == 0xffffffffu || id == 0xfffffffeu) continue;
    zl::message o = old.get(id);
    zl::message n;
    uint32_t a = o.get(zl::be32_id(11), 0u);
    if (a) {
      n.set(K_SRC_START, a);
      n.set(K_SRC_END, a | ~o.get(zl::be32_id(12), 0xffffffffu));
      n.set(K_SRC_ON, true);
      n.set(K_SRC_NEG, o.get(zl::bool_id(21), false));
    }
    a = o.get(zl::be32_id(13), 0u);
    if (a) {
      n.set(K_DST_START, a);
      n.set(K_DST_END, a | ~o.get(zl::be32_id(14), 0xffffffffu));
      n.set(K_DST_ON, true);
      n.set(K_DST_NEG, o.get(zl::bool_id(22), false));
    }
    uint32_t m = o.get(zl::u32_id(26), 0u);
    // The old method number counts from 1, so 5 is CONNECT; a number outside 1 to 8 sets no method
    // test.
    if (m >= 1 && m <= 8) {
      n.set(K_METHOD, methods[m - 1]);
      n.set(K_METHOD_ON, true);
    }
    if (o.has(zl::u32_id(17))) n.set(K_ACTION, o.get(zl::u32_id(17), 0u) == 1 ? 1u : 0u);
    string url = o.get(zl::string_id(31), string());
    if (!url.empty()) {
      int slash = url.find('/');
      if (slash >= 0) {
        n.set(K_HOST, url.substr(0, unsigned(slash)));
        string p = url.substr(unsigned(slash) + 1);
        // A ':' at the front of the old pattern covers host and path together, so it is repeated
        // on the path to keep both halves expressions.
        n.set(K_PATH, url[0] == ':' ? ":" + p : p);
        n.set(K_PATH_ON, true);
      } else {
        n.set(K_HOST, url);
      }
      n.set(K_HOST_ON, true);
    }
    if (o.has(zl::u32_array_id(27))) {
      n.set(K_PORTS, *o.find(zl::u32_array_id(27)));
      // load() ignores the port list unless this flag is set.
      n.set(K_PORTS_ON, true);
      n.set(K_PORTS_NEG, o.get(zl::bool_id(23), false));
    }
    if (o.has(zl::u32_id(28))) {
      n.set(K_LOCAL, o.get(zl::u32_id(28), 0u));
      n.set(K_LOCAL_ON, true);
      n.set(K_LOCAL_NEG, o.get(zl::bool_id(29), false));
    }
    // A rule the checks refuse is left out and the import goes on with the next record.
    addBuilt(n);
  }
  return zl::message();
}
