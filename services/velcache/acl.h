// The proxy's ordered rule tables (access, direct, walled garden, cache):
// rules of eight optionally negated tests, evaluated first match wins.
#pragma once

#include <regex.h>
#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/aomap.h"
#include "services/velcache/literal_pattern.h"

// What a request offers to the tests.
struct AclInput {
  IPAddr6 source;
  IPAddr6 dest;
  bool haveDest = false;
  uint16_t destPort = 0;
  uint16_t localPort = 0;
  string method;
  string host;
  string path;
  uint32_t server = 0;
};

struct AclPortRange {
  uint32_t start, end;
};

class AclHandler;

class AclRule : public OObject {
 public:
  explicit AclRule(const AclHandler* table) : table_(table) {}
  ~AclRule() override { freeExpressions(); }
  AclRule(const AclRule&) = delete;
  AclRule& operator=(const AclRule&) = delete;

  string name() const override;
  bool isStored() const override { return !dynamic; }
  bool isUndoable() const override { return !dynamic; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
  void copyFrom(const AclRule& o);

  // Compiles the host and path patterns; an error message on failure.
  zl::message compile();
  void freeExpressions();
  bool matches(const AclInput& in) const;

  struct AddrTest {
    uint32_t start = 0, end = 0;  // IPv4 range, host order
    IPAddr6 prefix{};             // or an IPv6 prefix
    uint32_t prefixLen = 0;
    bool on = false, negated = false;
    bool v6() const;
    bool inside(const IPAddr6& a) const;
  };
  AddrTest src, dst;
  vector<AclPortRange> ports;
  bool portsNegated = false;
  string host, path, method;
  bool hostOn = false, hostNeg = false, pathOn = false, pathNeg = false, methodOn = false, methodNeg = false;
  uint32_t server = 0;
  bool serverOn = false, serverNeg = false;
  uint32_t localPort = 0;
  bool localOn = false, localNeg = false;
  uint32_t action = 0;
  string redirect;
  mutable uint32_t hits = 0;
  bool disabled = false, dynamic = false;
  string comment;

 private:
  const AclHandler* table_;
  regex_t hostRe_, pathRe_;
  bool hostCompiled_ = false, pathCompiled_ = false;
  // The patterns that are plain text, tested without the regex engine.
  LiteralPattern hostText_, pathText_;
};

class AclHandler : public AOmap {
 public:
  AclHandler(const char* storePath, const char* displayName, uint32_t defaultAction);

  void init() override;
  // The first matching rule's action (its redirect text in *text for
  // actions 2 and up), or the default action; *rule is the rule or null.
  uint32_t match(const AclInput& in, string* text = nullptr, const AclRule** rule = nullptr) const;
  // Replaces the rules by those of an older store; nothing changes when it
  // holds no records.
  zl::message importAcl(const char* oldStorePath);
  bool hasCustomConfig() const { return custom_; }
  const string& displayName() const { return name_; }
  // The proxy's listening ports, for the local port check.
  void setPortsCheck(function<vector<uint32_t>()> ports) { ports_ = static_cast<function<vector<uint32_t>()>&&>(ports); }

  Object* createObject() override { return new AclRule(this); }
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkRestore(Object* obj) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

  // Adds a rule built by the program (defaults, conversion).
  bool addBuilt(const zl::message& fields);

 private:
  void addDefaults();
  string name_;
  uint32_t default_;
  bool custom_ = false;
  function<vector<uint32_t>()> ports_;
};

// Turns a host or path pattern into the regular expression it stands for.
string aclPatternToRegex(const string& pattern);
