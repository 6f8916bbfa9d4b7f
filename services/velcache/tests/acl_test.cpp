// Rule tables: patterns, first-match evaluation and the default rules.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/velcache/acl.h"

namespace {

TEST(AclPattern, WildcardsAndExpressions) {
  // A leading ":" passes the rest on as a regular expression. Other text must match as a whole,
  // hence the "^" and "$", with "*" becoming ".*" and "?" becoming "."; the remaining special
  // characters are escaped, except a closing brace, which is plain once its opening one is
  // escaped. A star already escaped stays a literal star, and a lone backslash at the end is
  // doubled.
  struct Case {
    const char* pattern;
    const char* regex;
  } cases[] = {
      {"*.example.com", "^.*\\.example\\.com$"},
      {":\\.php", "\\.php"},
      {"", ""},
      {"a?b", "^a.b$"},
      {"x(y)+[z]{1}|^$", "^x\\(y\\)\\+\\[z\\]\\{1}\\|\\^\\$$"},
      {"a\\*b", "^a\\*b$"},
      {"end\\", "^end\\\\$"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(aclPatternToRegex(c.pattern).c_str()), c.regex) << c.pattern;
}

// Patterns that are plain text are matched without the regex engine: the
// answer must be the one regexec gives, for the patterns taken as text and
// for those left to the engine.
TEST(AclPattern, PlainTextMatchesAsTheExpression) {
  // The mix covers anchors at either end, escaped characters, mixed case and real operators, so
  // both the text path and the engine path are taken.
  const char* patterns[] = {":\\?", ":\\.php", ":\\.ASP", "www.example.com", "*.example.com", ":^/a/b", ":/x$",
                            ":^/only$", ":", "", "a?c", ":\\<word", ":a\\$", ":\\\\", ":[Pp]hp", ":a|b"};
  const char* subjects[] = {"/", "/index.php", "/INDEX.PHP", "/x?y=1", "www.example.com", "WWW.Example.COM",
                            "xwww.example.com", "a.example.com", "/a/b/c", "/c/a/b", "/x", "/x/", "/only", "/only/",
                            "", "abc", "a word", "a$", "a\\b", "/default.asp", "b"};
  for (const char* p : patterns) {
    string expr = aclPatternToRegex(p);
    regex_t re;
    // REG_ICASE makes the reference ignore case, so "/INDEX.PHP" has to match ":\.php" on both
    // paths.
    ASSERT_EQ(regcomp(&re, expr.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB), 0) << p;
    LiteralPattern text;
    text.take(expr);
    for (const char* s : subjects) {
      bool want = regexec(&re, s, 0, nullptr, 0) == 0;
      // Patterns left to the engine skip this comparison, but the complete rule below is compared
      // with regexec for every pattern.
      if (text.on) {
        EXPECT_EQ(text.matches(s), want) << p << " on " << s;
      }
      AclRule rule(nullptr);
      rule.path = p;
      rule.pathOn = true;
      ASSERT_FALSE(zl::isError(rule.compile())) << p;
      AclInput in;
      in.path = s;
      EXPECT_EQ(rule.matches(in), want) << p << " on " << s;
    }
    regfree(&re);
  }
  // Which ones are plain text.
  LiteralPattern t;
  // "\.php" is just an escaped dot followed by letters, so it can be searched for as text. The
  // ".*" in the second needs the engine, and so does "\<" in the third, which is a word-start
  // operator in GNU expressions and not an escaped "<".
  t.take(aclPatternToRegex(":\\.php"));
  EXPECT_TRUE(t.on);
  t.take(aclPatternToRegex("*.example.com"));
  EXPECT_FALSE(t.on);
  t.take(aclPatternToRegex(":\\<word"));
  EXPECT_FALSE(t.on);
}

// Gives each test its own root directory through the environment, set before a handler is created,
// so that rules stored by one test do not turn up in the next.
class AclTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velcache-acl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
  }
  void TearDown() override { (void)system(("rm -rf " + root).c_str()); }
  // The source address is fixed and host and path have defaults, so a test spells out just the
  // fields its rules look at.
  static AclInput input(const char* method, const char* dest, uint16_t port, const char* host = "h",
                        const char* path = "/") {
    AclInput in;
    in.source.setIPv4(inet_addr("192.0.2.1"));
    in.dest.setIPv4(inet_addr(dest));
    in.haveDest = true;
    in.destPort = port;
    in.method = method;
    in.host = host;
    in.path = path;
    return in;
  }
  std::string root;
};

TEST_F(AclTableTest, DefaultAccessRules) {
  AclHandler access("/zelu/store/velcache/access", "the proxy access", 0);
  access.init();
  ASSERT_EQ(access.count(), 2u);
  EXPECT_FALSE(access.hasCustomConfig());
  // GET gets action 1 on ports 23 to 25, with 26 checking that the range ends there. CONNECT gets
  // 0 on 443 and 563 alone among the ports tried; port 22 lies outside the GET range and shows
  // that the method decides.
  struct Case {
    const char* method;
    uint16_t port;
    uint32_t action;
  } cases[] = {
      {"GET", 80, 0}, {"GET", 23, 1}, {"GET", 24, 1}, {"GET", 25, 1}, {"GET", 26, 0},
      {"CONNECT", 80, 1}, {"CONNECT", 443, 0}, {"CONNECT", 563, 0}, {"CONNECT", 22, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(access.match(input(c.method, "198.51.100.1", c.port)), c.action) << c.method << " " << c.port;
  // No older store: the defaults stay.
  EXPECT_TRUE(zl::isError(access.importAcl("/zelu/store/velcachold/access")));
  EXPECT_EQ(access.count(), 2u);
  // The second start finds stored rules.
  AclHandler again("/zelu/store/velcache/access", "the proxy access", 0);
  // The first init stored the defaults, so this one reads them back: they now count as custom
  // configuration, and the count of 2 shows they were not added a second time.
  again.init();
  EXPECT_TRUE(again.hasCustomConfig());
  EXPECT_EQ(again.count(), 2u);
}

TEST_F(AclTableTest, DefaultCacheRulesAndEmptyTables) {
  AclHandler cache("/zelu/store/velcache/cache", "cache store", 0);
  cache.init();
  // A "?" in the path or a ".php" in either case gives action 1; a path with neither falls through
  // to the table's default of 0.
  EXPECT_EQ(cache.match(input("GET", "198.51.100.1", 80, "h", "/a?b")), 1u);
  EXPECT_EQ(cache.match(input("GET", "198.51.100.1", 80, "h", "/x.PHP")), 1u);
  EXPECT_EQ(cache.match(input("GET", "198.51.100.1", 80, "h", "/x.html")), 0u);
  AclHandler direct("/zelu/store/velcache/direct", "the proxy direct", 1);
  direct.init();
  EXPECT_EQ(direct.count(), 0u);
  // With no rules the answer is the constructor's last argument, which is 1 here and 0 for the two
  // tables above.
  EXPECT_EQ(direct.match(input("GET", "198.51.100.1", 80)), 1u);
}

TEST_F(AclTableTest, TestsNegationDisabledAndHits) {
  AclHandler t("/zelu/store/velcache/direct", "the proxy direct", 1);
  t.init();
  zl::message host;
  host.set(zl::string_id(3007), "*.Example.com");
  host.set(zl::bool_id(3204), true);
  host.set(zl::u32_id(3014), 0u);
  ASSERT_TRUE(t.addBuilt(host));
  zl::message dst;
  dst.set(zl::be32_id(52), inet_addr("10.0.0.0"));
  dst.set(zl::be32_id(53), inet_addr("10.0.0.255"));
  dst.set(zl::bool_id(419), true);
  dst.set(zl::bool_id(202), true);  // outside 10.0.0.0/24
  dst.set(zl::u32_id(3014), 2u);
  dst.set(zl::string_id(3012), "http://elsewhere/");
  ASSERT_TRUE(t.addBuilt(dst));
  string text;
  // The host rule comes first and decides this one. The next lookup fails the host rule, and its
  // destination lies inside the negated range, so the default 1 is returned. The third is outside
  // the range, so the second rule answers 2 and supplies its text.
  EXPECT_EQ(t.match(input("GET", "10.0.0.5", 80, "www.example.COM"), &text), 0u);
  EXPECT_EQ(t.match(input("GET", "10.0.0.5", 80, "example.org"), &text), 1u);  // default
  EXPECT_EQ(t.match(input("GET", "10.0.1.5", 80, "example.org"), &text), 2u);
  EXPECT_EQ(std::string(text.c_str()), "elsewhere/");  // stored without "http://"
  const AclRule* first = static_cast<const AclRule*>(t.first());
  // Three lookups were made but one matched this rule; being tested without matching does not
  // count as a hit.
  EXPECT_EQ(first->hits, 1u);
  // Disabled: never matches, counter stays.
  zl::message off;
  off.set(STD_DISABLED, true);
  // first() hands out a const pointer, so the cast is needed to switch off the rule inside the
  // table itself. The same host now falls through to the default 1.
  const_cast<AclRule*>(first)->load(off, 0);
  EXPECT_EQ(t.match(input("GET", "10.0.0.5", 80, "www.example.com")), 1u);
  EXPECT_EQ(first->hits, 1u);
}

TEST_F(AclTableTest, AddChecks) {
  AclHandler t("/zelu/store/velcache/access", "the proxy access", 0);
  // 8080 is the one local port the table is told about, which is why 81 is refused below and 8080
  // accepted.
  t.setPortsCheck([] { return vector<uint32_t>{8080}; });
  // An empty error means the rule must be accepted. "abc" can't match a path, while "*abc" can
  // because the star may cover the leading "/". In the port list 1 is valid and 65536 is one past
  // the highest port.
  struct Case {
    std::function<void(zl::message&)> fill;
    const char* error;
  } cases[] = {
      {[](zl::message& m) { m.set(zl::string_id(3008), "abc"); m.set(zl::bool_id(3205), true); },
       "path will never match - it should start with '/'"},
      {[](zl::message& m) { m.set(zl::string_id(3008), "*abc"); m.set(zl::bool_id(3205), true); }, ""},
      {[](zl::message& m) { m.set(zl::string_id(3008), ""); m.set(zl::bool_id(3205), true); }, ""},
      {[](zl::message& m) { m.set(zl::bool_id(406), true); m.set(zl::u32_array_id(3006), vector<uint32_t>{1, 65536}); },
       "invalid destination port"},
      {[](zl::message& m) { m.set(zl::bool_id(3213), true); m.set(zl::u32_id(3013), 81u); }, "invalid local port"},
      {[](zl::message& m) { m.set(zl::bool_id(3213), true); m.set(zl::u32_id(3013), 8080u); }, ""},
      {[](zl::message& m) { m.set(zl::string_id(3007), ":a(b"); m.set(zl::bool_id(3204), true); },
       "regular expression 'a(b' is not valid: "},
  };
  for (const Case& c : cases) {
    // A new rule for each case keeps the keys loaded by one from carrying over into the next.
    AclRule r(&t);
    zl::message m;
    c.fill(m);
    r.load(m, 0);
    zl::message err = t.checkAdd(&r);
    if (!*c.error) {
      EXPECT_FALSE(zl::isError(err)) << err.get(SYS_ERRSTR, string()).c_str();
    } else {
      // Searched for as a part of the message, since the regular expression error goes on with
      // text that follows the colon.
      EXPECT_NE(std::string(err.get(SYS_ERRSTR, string()).c_str()).find(c.error), std::string::npos) << c.error;
    }
  }
}

}  // namespace
