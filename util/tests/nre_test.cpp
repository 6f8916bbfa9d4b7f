// The regular-expression engine against grep -E on a pattern table, random
// patterns against a backtracking matcher, the compile errors and the
// incremental forms.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/sstream.h"
#include "tests/support/shell.h"
#include "util/nre.h"
#include "util/tests/nre_chars.h"

namespace {

Nre* compile(const std::string& p, std::string* err = nullptr) {
  const char* e = nullptr;
  const char* at = nullptr;
  Nre* n = nreMake(p.data(), p.data() + p.size(), nreCharReader, nreCharClasses, &e, &at);
  if (err) *err = e ? e : "";
  return n;
}

bool matches(const Nre* n, const std::string& text) {
  std::vector<unsigned> syms(text.begin(), text.end());
  for (unsigned& s : syms) s &= 0xFF;
  return nreMatch(n, syms.data(), syms.data() + syms.size());
}

TEST(Nre, EdgeCases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"ab", "xxabyy", true},   {"ab", "ba", false},      {"^ab", "abyy", true},    {"^ab", "xab", false},
      {"ab$", "xxab", true},    {"ab$", "abx", false},    {"!ab", "ba", true},      {"!ab", "xaby", false},
      {"a(b|c)*d", "ad", true}, {"a(b|c)*d", "abd", true}, {"a(b|c)*d", "acbd", true}, {"a(b|c)*d", "accd", true},
      {"a(b|c)*d", "aed", false}, {"[]a]", "]", true},    {"[]a]", "a", true},      {"[]a]", "b", false},
      {"[^a]", "a", false},     {"[^a]", "aab", true},    {"[[:digit:]]+x", "ab12x", true},
      {"colou?r", "color", true}, {"colou?r", "colouur", false}, {"(|x)y", "y", true}, {"^(a|b)+$", "abba", true},
      {"^(a|b)+$", "abca", false}, {"x.z", "xyz", true},  {"^$", "", true},         {"^$", "a", false},
      // An inner repeat does not lead past the rest of its group or into
      // another branch; anchors may follow each other.
      {"^(a*c)?d$", "ad", false}, {"^(a*c)?d$", "aacd", true}, {"^(a*b|c)$", "ac", false},
      {"^^a", "ab", true},      {"a$$", "ba", true},      {"(a$)$", "ba", true},
  };
  for (const Case& c : cases) {
    std::string err;
    Nre* n = compile(c.pattern, &err);
    ASSERT_NE(n, nullptr) << c.pattern << ": " << err;
    EXPECT_EQ(matches(n, c.text), c.want) << c.pattern << " on \"" << c.text << "\"";
    delete n;
  }
  EXPECT_TRUE(nreMatch(nullptr, nullptr, nullptr));
  NreStates st = 0;
  EXPECT_FALSE(nreMatchFinish(nullptr, &st));
}

TEST(Nre, CompileErrors) {
  struct Case {
    std::string pattern;
    const char* err;
  };
  const Case cases[] = {
      {std::string(64, 'a'), "regular expression too compex"},
      {"[z-a]", "invalid range"},
      {"(ab", "expected ')'"},
      {"ab)", "expected end"},
      {"[ab", "expected ']'"},
      {"[[.a.]]", "collating elements are not supported"},
      {"[[=a=]]", "equivalence classes are not supported"},
      {"[[:digit]", "expected ':]'"},
      {"a**", "expected end"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string err = "unset";
    EXPECT_EQ(compile(c.pattern, &err), nullptr) << c.pattern;
    EXPECT_EQ(err, c.err) << c.pattern;
  }
  Nre* ok = compile(std::string(63, 'a'));
  EXPECT_NE(ok, nullptr) << "63 symbols fit";
  delete ok;
}

// A backtracking matcher over the same syntax (no classes): the oracle.
struct Back {
  const std::string& p;
  const std::string& t;
  // Positions in t reachable after matching p[pi..pe) from ti.
  std::vector<size_t> alt(size_t pi, size_t pe, size_t ti) {
    std::vector<size_t> out;
    int depth = 0;
    size_t start = pi;
    for (size_t i = pi; i <= pe; i++) {
      if (i == pe || (p[i] == '|' && depth == 0)) {
        for (size_t r : seq(start, i, ti)) out.push_back(r);
        start = i + 1;
      } else if (p[i] == '(') {
        depth++;
      } else if (p[i] == ')') {
        depth--;
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  std::vector<size_t> seq(size_t pi, size_t pe, size_t ti) {
    if (pi >= pe) return {ti};
    size_t ae = pi + 1;
    if (p[pi] == '(') {
      int d = 1;
      while (d) {
        if (p[ae] == '(') d++;
        if (p[ae] == ')') d--;
        ae++;
      }
    }
    char op = ae < pe && strchr("*+?", p[ae]) ? p[ae] : 0;
    size_t next = op ? ae + 1 : ae;
    auto once = [&](size_t from) {
      if (p[pi] == '(') return alt(pi + 1, ae - 1, from);
      std::vector<size_t> r;
      if (p[pi] == '^') {
        if (from == 0) r.push_back(from);
      } else if (p[pi] == '$') {
        if (from == t.size()) r.push_back(from);
      } else if (from < t.size() && (p[pi] == '.' || p[pi] == t[from])) {
        r.push_back(from + 1);
      }
      return r;
    };
    std::vector<size_t> ends;
    if (op == '?' || op == '*') ends.push_back(ti);
    std::vector<size_t> frontier = {ti}, seen;
    for (int rounds = 0; rounds < 40 && !frontier.empty(); rounds++) {
      std::vector<size_t> nextFrontier;
      for (size_t f : frontier)
        for (size_t e : once(f)) {
          ends.push_back(e);
          if ((op == '*' || op == '+') && std::find(seen.begin(), seen.end(), e) == seen.end()) {
            seen.push_back(e);
            nextFrontier.push_back(e);
          }
        }
      frontier = nextFrontier;
      if (!(op == '*' || op == '+')) break;
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::vector<size_t> out;
    for (size_t e : ends)
      for (size_t r : seq(next, pe, e)) out.push_back(r);
    return out;
  }
  bool search() {
    for (size_t s = 0; s <= t.size(); s++)
      if (!alt(0, p.size(), s).empty()) return true;
    return false;
  }
};

std::string randomPattern(std::mt19937& rng, int depth) {
  std::string out;
  int atoms = 1 + rng() % 4;
  for (int i = 0; i < atoms; i++) {
    int k = rng() % 10;
    if (k < 5) out += "abc"[rng() % 3];
    else if (k == 5) out += '.';
    else if (k == 6 && depth < 3) out += "(" + randomPattern(rng, depth + 1) + "|" + randomPattern(rng, depth + 1) + ")";
    else if (k == 7 && depth < 3) out += "(" + randomPattern(rng, depth + 1) + ")";
    else if (k == 8 && i == 0) out += '^';
    else out += "ab"[rng() % 2];
    if (out.back() != '^' && rng() % 3 == 0) out += "*+?"[rng() % 3];
  }
  if (rng() % 8 == 0) out += '$';
  return out;
}

TEST(Nre, RandomPatternsAgreeWithBacktracking) {
  std::mt19937 rng(11);
  int compared = 0;
  for (int round = 0; round < 3000; round++) {
    std::string p = randomPattern(rng, 0);
    Nre* n = compile(p);
    if (!n) continue;  // too many states
    std::vector<std::string> texts;
    for (int k = 0; k < 8; k++) {
      std::string t;
      int len = rng() % 7;
      for (int i = 0; i < len; i++) t += "abcd"[rng() % 4];
      Back b{p, t};
      EXPECT_EQ(matches(n, t), b.search()) << p << " on \"" << t << "\"";
      texts.push_back(t);
      compared++;
    }
    // The oracle itself against grep -E, for a share of the patterns.
    if (round % 10 == 0) {
      std::string input, mine;
      for (const std::string& t : texts) {
        input += t + "\n";
        if (matches(n, t)) mine += t + "\n";
      }
      std::string grep = testsupport::shellOutput("printf '" + input + "' | LC_ALL=C grep -E -e '" + p + "'");
      EXPECT_EQ(mine, grep) << p;
    }
    delete n;
  }
  EXPECT_GT(compared, 10000);
}

TEST(Nre, PatternTableAgreesWithGrep) {
  const char* patterns[] = {"err(or)?", "^Dec [0-9]+", "dhcp[[:digit:]]* (lease|offer)", "[^a-z ]+$",
                            "(a|b)+c", "l.g", "^(ab|cd)*$", "[]x]"};
  const char* lines[] = {"error on ether1", "Dec 27 dhcp1 lease", "dhcp offer", "ALL CAPS!", "abbc", "log",
                         "abcdab",         "",                   "x]",         "err",       "ERRor"};
  std::string input;
  for (const char* l : lines) input += std::string(l) + "\n";
  char path[] = "/tmp/nre-lines-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
  close(fd);
  for (const char* p : patterns) {
    Nre* n = compile(p);
    ASSERT_NE(n, nullptr) << p;
    std::string mine;
    for (const char* l : lines)
      if (matches(n, l)) mine += std::string(l) + "\n";
    std::string grep = testsupport::shellOutput(std::string("LC_ALL=C grep -E -e '") + p + "' " + path);
    EXPECT_EQ(mine, grep) << p;
    delete n;
  }
  unlink(path);
}

TEST(Nre, IncrementalFormsAndPrinting) {
  Nre* n = compile("!ab");
  NreCtx ctx(n);
  ctx.init();
  for (char c : std::string("xxa")) ctx.step((unsigned char)c);
  EXPECT_TRUE(ctx.result()) << "no \"ab\" yet: true for the inverted pattern";
  ctx.init();
  for (char c : std::string("xab")) ctx.step((unsigned char)c);
  EXPECT_FALSE(ctx.result());
  NreStates st;
  nreMatchInit(n, &st);
  unsigned piece1[] = {'x', 'a'}, piece2[] = {'b'};
  EXPECT_FALSE(nreMatchSome(n, &st, piece1, 2));
  nreMatchSome(n, &st, piece2, 1);
  EXPECT_FALSE(nreMatchFinish(n, &st));
  delete n;

  Nre* p = compile("a[b-d]$");
  ostringstream os;
  os << *p;
  std::string text(os.str().c_str());
  EXPECT_EQ(text.substr(0, 4), "Nre ");
  EXPECT_NE(text.find("~'a'"), std::string::npos) << text;
  EXPECT_NE(text.find("fm: 0010000"), std::string::npos) << text;
  EXPECT_NE(text.find(" 0: 0100000"), std::string::npos) << text;
  ostringstream cs;
  cs << LoChar{'x'} << " " << LoChar{7};
  EXPECT_EQ(std::string(cs.str().c_str()), "'x' 0x7");
  EXPECT_TRUE(p->set.has(1, 'c'));
  EXPECT_FALSE(p->set.has(1, 'e'));
  delete p;
}

// The bytes every match must hold, looked for before the automaton runs:
// a run is taken only where no match can go around it.
TEST(Nre, RequiredLiteral) {
  struct Case {
    const char* pattern;
    const char* lit;
    bool only;  // the pattern is that text alone
  };
  const Case cases[] = {
      {"error", "error", true},
      {"!abc", "abc", true},
      {"dhcp,info .*lease", "dhcp,info ", false},
      {"(ab|ac)d", "d", false},      // the two a are different states: neither is needed
      {"(abc)+", "abc", false},      // c leads back to a as well as on
      {"abc?", "ab", false},
      {"abc$", "abc", false},
      {"[ab]cd", "cd", false},
      {"(|x)yz", "yz", false},
      {"abc(d)?ef", "abc", false},
      {"(a|b)*abc", "abc", false},
      {"a(b|c)*d", "a", false},
      {"x(yz)*", "x", false},
      {"a|b", "", false},
      {"(foo|bar)", "", false},
      {"x*", "", false},
      {"x?y?", "", false},
      {"^abc", "", false},           // an anchored start: the first bytes decide anyway
      {"(^a|b)c", "c", false},
      {"a.c", "a", false},
  };
  for (const Case& c : cases) {
    Nre* n = compile(c.pattern);
    ASSERT_NE(n, nullptr) << c.pattern;
    EXPECT_EQ(std::string(n->lit.begin(), n->lit.end()), c.lit) << c.pattern;
    if (!n->lit.empty()) {
      EXPECT_EQ(n->litOnly, c.only) << c.pattern;
    }
    delete n;
  }
}

bool matchesBytes(const Nre* n, const std::string& text) {
  return nreMatchBytes(n, text.data(), text.data() + text.size());
}

bool matchesStepwise(const Nre* n, const std::string& text) {
  NreCtx ctx(n);
  ctx.init();
  for (char ch : text) ctx.step((unsigned char)ch);
  return ctx.result();
}

// The whole-input forms (32-bit symbols and bytes, both with the literal
// search and the byte table) against the step-by-step form and the
// backtracking matcher, on texts where the literal sits at the start, the
// end, overlaps itself or is cut short.
TEST(Nre, WholeFormsAgreeOnLiteralEdges) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"abc", "abc", true},        {"abc", "xabc", true},        {"abc", "abcx", true},
      {"abc", "ab", false},        {"abc", "aababc", true},      {"abc", "ababab", false},
      {"abc", "", false},          {"!abc", "", true},           {"!abc", "xxabcxx", false},
      {"aab", "aaab", true},       {"aab", "abab", false},       {"abc$", "abcabc", true},
      {"abc$", "abcab", false},    {"(abc)+d", "abcabcd", true}, {"(abc)+d", "abcabd", false},
      {"b+abc", "bbabc", true},    {"b+abc", "babd", false},     {"(a|b)*abc", "ababc", true},
      {"a.c", "abd", false},       {"a.c", "xxadc", true},       {"abc?", "ab", true},
      {"abc?", "a", false},        {"ab(cd)?ef", "abef", true},  {"ab(cd)?ef", "abcef", false},
      {"!ab(cd)?ef", "abcdef", false}, {"!ab(cd)?ef", "abcde", true}, {"(^a|b)c", "xac", false},
      {"(^a|b)c", "ac", true},     {"(^a|b)c", "xbc", true},
  };
  for (const Case& c : cases) {
    Nre* n = compile(c.pattern);
    ASSERT_NE(n, nullptr) << c.pattern;
    EXPECT_EQ(matches(n, c.text), c.want) << c.pattern << " on \"" << c.text << "\"";
    EXPECT_EQ(matchesBytes(n, c.text), c.want) << c.pattern << " on \"" << c.text << "\" (bytes)";
    EXPECT_EQ(matchesStepwise(n, c.text), c.want) << c.pattern << " on \"" << c.text << "\" (stepwise)";
    delete n;
  }
  // Bytes above 0x7F are symbols 0x80-0xFF, never sign-extended.
  Nre* hi = compile("\xc3\xa9t\xff");
  ASSERT_NE(hi, nullptr);
  EXPECT_TRUE(matchesBytes(hi, "caf\xc3\xa9t\xff"));
  EXPECT_FALSE(matchesBytes(hi, "caf\xc3\xa9t"));
  EXPECT_TRUE(matches(hi, "\xc3\xa9t\xff"));
  delete hi;
  EXPECT_TRUE(nreMatchBytes(nullptr, nullptr, nullptr));
  // Symbols past a byte never equal a literal byte (the 32-bit search).
  Nre* ab = compile("ab");
  unsigned wide[] = {'a', 'b' + 0x100, 'x', 'a', 'b'};
  EXPECT_FALSE(nreMatch(ab, wide, wide + 3));
  EXPECT_TRUE(nreMatch(ab, wide, wide + 5));
  delete ab;
}

// The bytes every match ends with when it must end at the end of the input:
// found through branches that end alike, stopped where a match may begin,
// where the bytes differ or are a class, and absent when some match need
// not end at the end.
TEST(Nre, TailAtTheEnd) {
  struct Case {
    const char* pattern;
    const char* tail;
  };
  const Case cases[] = {
      {"abc$", "abc"},
      {"abc$$", "abc"},
      {"wlan1.*(connected|disconnected)$", "connected"},
      {"ppp,error.*timeout$", "timeout"},
      {"x(ab)+$", "ab"},          // b leads back to a; a is entered from x and b
      {"(aa)+$", "aa"},           // the first a begins a match
      {"[ab]c$", "c"},
      {"a.$", ""},
      {"(ab)*$", ""},             // "$" is entered at the start too
      {"a$|b$", ""},
      {"ab$|cb$", "b"},
      {"ab|cd$", ""},             // ab need not end at the end
      {"abc", ""},
      {"^abc$", "abc"},
      {"(^|x)ab$", "ab"},
      {"!foo$", "foo"},
      {"a*$", ""},
  };
  for (const Case& c : cases) {
    Nre* n = compile(c.pattern);
    ASSERT_NE(n, nullptr) << c.pattern;
    EXPECT_EQ(std::string(n->tail.begin(), n->tail.end()), c.tail) << c.pattern;
    delete n;
  }
  struct Text {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Text texts[] = {
      {"abc$", "abc", true},          {"abc$", "bc", false},          {"abc$", "", false},
      {"abc$", "abcx", false},        {"abc$", "xxabc", true},        {"!foo$", "foo", false},
      {"!foo$", "fo", true},          {"!foo$", "xfoo", false},       {"x(ab)+$", "xabab", true},
      {"x(ab)+$", "yabab", false},    {"x(ab)+$", "xaba", false},     {"(aa)+$", "aaa", true},
      {"(aa)+$", "a", false},         {"ab$|cb$", "cb", true},        {"ab$|cb$", "bb", false},
      {"wlan1.*(connected|disconnected)$", "wlan1 disconnected", true},
      {"wlan1.*(connected|disconnected)$", "wlan1 connected x", false},
      {"wlan1.*(connected|disconnected)$", "ether1 connected", false},
      {"wlan1.*(connected|disconnected)$", "wlan1 reconnected", true},
  };
  for (const Text& c : texts) {
    Nre* n = compile(c.pattern);
    ASSERT_NE(n, nullptr) << c.pattern;
    EXPECT_EQ(matches(n, c.text), c.want) << c.pattern << " on \"" << c.text << "\"";
    EXPECT_EQ(matchesBytes(n, c.text), c.want) << c.pattern << " on \"" << c.text << "\" (bytes)";
    EXPECT_EQ(matchesStepwise(n, c.text), c.want) << c.pattern << " on \"" << c.text << "\" (stepwise)";
    delete n;
  }
}

// Widening bytes into symbols: every length around the 16-byte blocks,
// bytes above 0x7F kept as 0x80-0xFF, with and without AVX-512.
TEST(Nre, WidenBytes) {
  std::string text;
  for (int i = 0; i < 70; i++) text += char(i * 37 + 5);
  for (bool narrow : {false, true}) {
    nreNoAvx512 = narrow;
    for (size_t len = 0; len <= text.size(); len++) {
      std::vector<unsigned> out(len + 1, 0xDEADBEEF);
      nreWiden(text.data(), text.data() + len, out.data());
      for (size_t i = 0; i < len; i++) ASSERT_EQ(out[i], (unsigned char)text[i]) << len << " " << i << " " << narrow;
      EXPECT_EQ(out[len], 0xDEADBEEFu) << len;
    }
  }
  nreNoAvx512 = false;
}

// A pattern whose byte table cannot hold all its sets (the seventh byte
// from the end must be an a: 128 sets) runs on in the state sets for long
// inputs, in every form.
TEST(Nre, PastTheByteTable) {
  Nre* n = compile("a(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)$");
  ASSERT_NE(n, nullptr);
  std::mt19937 rng(21);
  for (int round = 0; round < 300; round++) {
    std::string t;
    int len = rng() % 300;
    for (int i = 0; i < len; i++) t += "ab"[rng() % 2];
    bool want = t.size() >= 7 && t[t.size() - 7] == 'a';
    EXPECT_EQ(matches(n, t), want) << t;
    EXPECT_EQ(matchesBytes(n, t), want) << t;
    EXPECT_EQ(matchesStepwise(n, t), want) << t;
  }
  delete n;
}

// Random patterns rich in runs of plain symbols (so most have a literal),
// some inverted, against the backtracking matcher in every form.
TEST(Nre, RandomLiteralPatternsAgreeInEveryForm) {
  std::mt19937 rng(17);
  int withLiteral = 0;
  for (int round = 0; round < 2000; round++) {
    std::string p;
    int parts = 1 + rng() % 3;
    for (int i = 0; i < parts; i++) {
      int k = rng() % 4;
      if (k == 0) {
        int len = 1 + rng() % 4;
        for (int j = 0; j < len; j++) p += "abc"[rng() % 3];
      } else {
        p += randomPattern(rng, 1);
      }
    }
    bool negate = rng() % 5 == 0;
    Nre* n = compile(negate ? "!" + p : p);
    if (!n) continue;
    withLiteral += !n->lit.empty();
    for (int k = 0; k < 10; k++) {
      std::string t;
      int len = rng() % 12;
      for (int i = 0; i < len; i++) t += "abcd"[rng() % 4];
      Back b{p, t};
      bool want = b.search() != negate;
      EXPECT_EQ(matches(n, t), want) << (negate ? "!" : "") << p << " on \"" << t << "\"";
      EXPECT_EQ(matchesBytes(n, t), want) << (negate ? "!" : "") << p << " on \"" << t << "\" (bytes)";
      EXPECT_EQ(matchesStepwise(n, t), want) << (negate ? "!" : "") << p << " on \"" << t << "\" (stepwise)";
    }
    delete n;
  }
  EXPECT_GT(withLiteral, 500);
}

}  // namespace

namespace {

bool symbolsMatch(const Nre* n, const std::vector<unsigned>& syms) {
  return nreMatch(n, syms.data(), syms.data() + syms.size());
}

bool symbolsMatchStepwise(const Nre* n, const std::vector<unsigned>& syms) {
  NreCtx ctx(n);
  ctx.init();
  for (unsigned s : syms) ctx.step(s);
  return ctx.result();
}

}  // namespace

// The literal search checks a second byte of the run beside the rare one
// before comparing it whole. The whole-input forms must answer as the
// stepwise form (which never searches) does: the run, part of it or a
// decoy holding only the two checked bytes, at every offset of fillers
// around the 4- and 8-symbol blocks, up to the end of the input, with
// symbols past a byte whose low byte is one of the run's. Both vector
// widths where the CPU has AVX-512.
class NrePaired : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { nreNoAvx512 = GetParam(); }
  void TearDown() override { nreNoAvx512 = false; }
};

INSTANTIATE_TEST_SUITE_P(Widths, NrePaired, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Sse2" : "Widest"; });

TEST_P(NrePaired, LiteralSearchAgreesWithTheStepwiseForm) {
  struct Case {
    const char* pattern;
    const char* rare;  // the byte searched for first, then the second one
    const char* pair;
  };
  const Case cases[] = {
      {"error", "r", "o"},  // the second byte after the rare one
      {"firewall,info (input|drop)*", ",", "w"},  // before it
      {"10\\.0\\.[0-9]+", ".", "1"},
      {"aaaa", "a", "a"},   // all alike: another offset of the same byte
      {"x", "x", "x"},      // one byte: checked once
      {"!error", "r", "o"},
      {"error$", "r", "o"},
      {"ab.*cd", "b", "a"},
  };
  std::mt19937 rng(35);
  for (const Case& c : cases) {
    Nre* n = compile(c.pattern);
    ASSERT_NE(n, nullptr) << c.pattern;
    ASSERT_FALSE(n->lit.empty()) << c.pattern;
    EXPECT_EQ(n->lit[n->litRare], (unsigned char)c.rare[0]) << c.pattern;
    EXPECT_EQ(n->lit[n->litPair], (unsigned char)c.pair[0]) << c.pattern;
    if (n->lit.size() > 1) {
      EXPECT_NE(n->litPair, n->litRare) << c.pattern;
    }
    std::vector<unsigned> lit(n->lit.begin(), n->lit.end());
    // What is put into the filler: the run, the run cut short at either end,
    // the two checked bytes alone at their distance, and the run with one
    // byte raised past 255 (same low byte).
    std::vector<std::vector<unsigned>> pieces = {lit};
    if (lit.size() > 1) {
      pieces.push_back(std::vector<unsigned>(lit.begin(), lit.end() - 1));
      pieces.push_back(std::vector<unsigned>(lit.begin() + 1, lit.end()));
    }
    std::vector<unsigned> decoy(lit.size(), '_');
    decoy[n->litRare] = lit[n->litRare];
    decoy[n->litPair] = lit[n->litPair];
    pieces.push_back(decoy);
    for (size_t i = 0; i < lit.size(); i++) {
      std::vector<unsigned> raised = lit;
      raised[i] += 0x100;
      pieces.push_back(raised);
    }
    int matched = 0, total = 0;
    for (const std::vector<unsigned>& piece : pieces)
      for (size_t len = 0; len <= 40; len++)
        for (size_t at = 0; at <= len; at++) {
          std::vector<unsigned> syms;
          for (size_t i = 0; i < len; i++) {
            unsigned r = rng() % 16;
            // Filler of the run's own bytes (often the rare one), other
            // letters and symbols past a byte.
            syms.push_back(r < 6 ? lit[rng() % lit.size()] : r < 14 ? 'a' + rng() % 26 : 0x100 + (rng() % 0x300));
          }
          syms.insert(syms.begin() + at, piece.begin(), piece.end());
          bool want = symbolsMatchStepwise(n, syms);
          ASSERT_EQ(symbolsMatch(n, syms), want) << c.pattern << " piece at " << at << " of " << syms.size();
          bool narrow = true;
          for (unsigned s : syms) narrow = narrow && s < 256;
          if (narrow) {
            std::string text(syms.begin(), syms.end());
            ASSERT_EQ(matchesBytes(n, text), want) << c.pattern << " on \"" << text << "\" (bytes)";
          }
          matched += want;
          total++;
        }
    // Both answers occur.
    EXPECT_GT(matched, 0) << c.pattern;
    EXPECT_LT(matched, total) << c.pattern;
    delete n;
  }
}
