#include "util/nre.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NRE_AVX512 1
#endif

#include "core/ostream.h"

namespace {

const unsigned kStates = 64;
NreStates bit(unsigned s) { return NreStates(1) << s; }

#ifdef NRE_AVX512
// Whether the CPU has AVX-512 (the foundation set), asked once.
bool haveAvx512() {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return avx512 && !nreNoAvx512;
}
#endif

}  // namespace

// --- the symbol table ---------------------------------------------------------

NreSet::NreSet() {
  keys.push_back(0xFFFFFFFFu);
  sets.push_back(0);
  sets.push_back(0);
}

unsigned NreSet::keyFind(unsigned v) const {
  return unsigned(std::lower_bound(keys.begin(), keys.end(), v) - keys.begin());
}

void NreSet::keyAdd(unsigned v) {
  unsigned i = keyFind(v);
  if (keys[i] == v) return;
  // v falls between key i-1 and key i: both of its entries start as that
  // range's entry.
  NreStates between = sets[2 * i];
  keys.insert(keys.begin() + i, v);
  sets.insert(sets.begin() + 2 * i, between);
  sets.insert(sets.begin() + 2 * i, between);
}

void NreSet::add(unsigned state, unsigned lo, unsigned hi) {
  NreStates b = bit(state);
  if (lo == 0 && hi == 0xFFFFFFFFu) {
    for (NreStates& e : sets) e |= b;
    return;
  }
  if (hi < lo) return;
  keyAdd(lo);
  keyAdd(hi);
  unsigned i = keyFind(lo), j = keyFind(hi);
  sets[2 * i + 1] |= b;
  for (unsigned k = i + 1; k <= j; ++k) {
    sets[2 * k] |= b;
    sets[2 * k + 1] |= b;
  }
}

void NreSet::invert(unsigned state) {
  for (NreStates& e : sets) e ^= bit(state);
}

NreStates NreSet::match(NreStates st, unsigned sym) const {
  unsigned i = keyFind(sym);
  return st & sets[keys[i] == sym ? 2 * i + 1 : 2 * i];
}

// --- compiling -------------------------------------------------------------------

namespace {

// Besides the Part-by-Part moves, the compiler remembers which states stand
// in for a state wherever it becomes reachable (the other branches of a
// group stand in for its first state, the state after an optional atom for
// the atom's): a later repeat then reaches all of them, so (b|c)* takes "cc".
class Compiler {
 public:
  Compiler(Nre& n, NreReader reader, NreClasses classes, const char* end)
      : n_(n), reader_(reader), classes_(classes), end_(end) {
    n_.next.resize(kStates, 0);
    for (NreStates& a : alias_) a = 0;
  }

  // Alternatives up to ")" or the end; the group's first state is g and its
  // end placeholder r (kStates when none is reserved yet).
  const char* alternatives(const char* p, unsigned g, unsigned r);

  const char* fail(const char* msg, const char* at) {
    if (!err_) {
      err_ = msg;
      errpos_ = at;
    }
    return nullptr;
  }
  const char* err_ = nullptr;
  const char* errpos_ = nullptr;
  unsigned cur_ = 0;  // the next free state
  int top_ = 63;      // the highest state not reserved

 private:
  NreStates closure(NreStates m) const {
    for (;;) {
      NreStates more = m;
      for (NreStates t = m; t; t &= t - 1) more |= alias_[__builtin_ctzll(t)];
      if (more == m) return m;
      m = more;
    }
  }
  // Replaces state `from` by `to` everywhere.
  void replace(unsigned from, unsigned to) {
    auto swap = [&](NreStates& s) {
      if (s & bit(from)) s = (s & ~bit(from)) | bit(to);
    };
    swap(n_.start);
    for (NreStates& s : n_.next) swap(s);
    for (NreStates& a : alias_) swap(a);
    alias_[to] |= alias_[from];
    alias_[from] = 0;
  }
  // Makes `to` (and what stands in for it) reachable wherever `from` is
  // entered from before it: the start and the states below `from`. (Inside
  // a construct that begins at `from`, an inner repeat reaches `from` too,
  // and must not lead into another branch or past the construct's rest.)
  void addBefore(unsigned from, NreStates to) {
    NreStates all = closure(to);
    if (n_.start & bit(from)) n_.start |= all;
    for (unsigned i = 0; i < from; ++i)
      if (n_.next[i] & bit(from)) n_.next[i] |= all;
  }
  // Makes `to` reachable wherever `from` is (a repeat: the end of an atom
  // leads to its first state again).
  void addWhere(unsigned from, NreStates to) {
    NreStates all = closure(to);
    if (n_.start & bit(from)) n_.start |= all;
    for (NreStates& s : n_.next)
      if (s & bit(from)) s |= all;
  }
  bool useState(unsigned* s, const char* at) {
    if (int(cur_) + 1 > top_) {
      fail("regular expression too compex", at);
      return false;
    }
    *s = cur_++;
    n_.next[*s] |= bit(cur_);
    return true;
  }
  const char* sequence(const char* p);
  const char* atom(const char* p);
  const char* set(const char* p, unsigned s);

  Nre& n_;
  NreReader reader_;
  NreClasses classes_;
  const char* end_;
  NreStates alias_[kStates];
  int depth_ = 0;
};

const char* Compiler::alternatives(const char* p, unsigned g, unsigned r) {
  for (;;) {
    p = sequence(p);
    if (!p) return nullptr;
    if (p >= end_ || *p != '|') break;
    if (r == kStates) {
      // The first "|" of the whole pattern reserves its end placeholder.
      if (top_ <= int(cur_)) return fail("regular expression too compex", p);
      r = unsigned(top_--);
    }
    if (cur_ == g) {
      // An empty branch: the group may be passed over.
      alias_[g] |= bit(r);
      addBefore(g, bit(r));
    } else {
      replace(cur_, r);  // this branch ends at the group's end
      alias_[g] |= bit(cur_);
      addBefore(g, bit(cur_));  // the next branch starts where the group does
    }
    ++p;
  }
  if (r != kStates) {
    replace(r, cur_);
    ++top_;
  }
  return p;
}

const char* Compiler::sequence(const char* p) {
  while (p && p < end_ && *p != '|' && *p != ')') {
    if (*p == '*' || *p == '+' || *p == '?') return p;  // an operator with nothing before it
    p = atom(p);
  }
  return p;
}

const char* Compiler::atom(const char* p) {
  unsigned a = cur_;
  if (*p == '(') {
    if (++depth_ > int(kStates) || top_ <= int(cur_)) return fail("regular expression too compex", p);
    unsigned r = unsigned(top_--);
    const char* q = alternatives(p + 1, cur_, r);
    --depth_;
    if (!q) return nullptr;
    if (q >= end_ || *q != ')') return fail("expected ')'", q);
    p = q + 1;
  } else {
    unsigned s;
    if (!useState(&s, p)) return nullptr;
    switch (*p) {
      case '.':
        n_.set.add(s, 0, 0xFFFFFFFFu);
        ++p;
        break;
      case '^':
        n_.sm |= bit(s);
        ++p;
        break;
      case '$':
        n_.fm |= bit(s);
        ++p;
        break;
      case '[':
        p = set(p + 1, s);
        if (!p) return nullptr;
        break;
      default: {
        unsigned sym = 0;
        const char* err = nullptr;
        const char* errpos = nullptr;
        const char* q = reader_(p, end_, &sym, &err, &errpos);
        if (!q) return fail(err ? err : "expected '.', '[', '(' or a number", errpos ? errpos : p);
        n_.set.add(s, sym, sym);
        p = q;
      }
    }
  }
  unsigned b = cur_;
  if (p < end_ && (*p == '*' || *p == '?')) {
    alias_[a] |= bit(b);  // skip
    addBefore(a, bit(b));
  }
  if (p < end_ && (*p == '*' || *p == '+')) addWhere(b, bit(a));  // repeat
  if (p < end_ && (*p == '*' || *p == '+' || *p == '?')) ++p;
  return p;
}

const char* Compiler::set(const char* p, unsigned s) {
  bool invert = false;
  if (p < end_ && *p == '^') {
    invert = true;
    ++p;
  }
  bool first = true;
  for (;;) {
    if (p >= end_) return fail("expected ']'", p);
    if (*p == ']' && !first) {
      ++p;
      break;
    }
    first = false;
    if (*p == '[' && p + 1 < end_ && (p[1] == '.' || p[1] == '=' || p[1] == ':')) {
      if (p[1] == '.') return fail("collating elements are not supported", p);
      if (p[1] == '=') return fail("equivalence classes are not supported", p);
      const char* name = p + 2;
      const char* q = name;
      while (q + 1 < end_ && !(q[0] == ':' && q[1] == ']')) ++q;
      if (q + 1 >= end_) return fail("expected ':]'", p);
      const char* err = nullptr;
      const char* errpos = nullptr;
      NreSet& table = n_.set;
      auto add = [&table, s](unsigned lo, unsigned hi) { table.add(s, lo, hi); };
      if (!classes_(name, q, add, &err, &errpos)) return fail(err ? err : "unknown class", errpos ? errpos : name);
      p = q + 2;
      continue;
    }
    unsigned lo = 0;
    const char* err = nullptr;
    const char* errpos = nullptr;
    const char* q = reader_(p, end_, &lo, &err, &errpos);
    if (!q) return fail(err ? err : "expected '.', '[', '(' or a number", errpos ? errpos : p);
    unsigned hi = lo;
    if (q + 1 < end_ && *q == '-' && q[1] != ']') {
      const char* r = reader_(q + 1, end_, &hi, &err, &errpos);
      if (!r) return fail(err ? err : "expected '.', '[', '(' or a number", errpos ? errpos : q + 1);
      if (hi < lo) return fail("invalid range", p);
      q = r;
    }
    n_.set.add(s, lo, hi);
    p = q;
  }
  if (invert) n_.set.invert(s);
  return p;
}

}  // namespace

static NreStates throughAnchors(const Nre* nre, NreStates from, NreStates anchors);

bool nreNoAvx512 = false;

namespace {

const unsigned kDfaStates = 64;
const unsigned char kNoDfa = 0xFF;

// The sets met before a symbol (active states plus the unanchored start
// states), breadth first from the first one, up to kDfaStates of them.
void buildDfa(Nre* n) {
  NreStates unanchored = n->start & ~n->sm;
  n->dfaSets.clear();
  n->dfa.clear();
  n->dfaSets.push_back(throughAnchors(n, n->start, n->sm) | unanchored);
  for (unsigned i = 0; i < n->dfaSets.size(); ++i) {
    NreStates d = n->dfaSets[i];
    n->dfa.resize((i + 1) * 256, kNoDfa);
    // A set that decides the answer has no row: the match stops there.
    if (d == 0 || (d & n->final_)) continue;
    for (unsigned b = 0; b < 256; ++b) {
      NreStates to = nreNext(n, d & n->byteSets[b]) | unanchored;
      unsigned k = 0;
      while (k < n->dfaSets.size() && n->dfaSets[k] != to) ++k;
      if (k == n->dfaSets.size()) {
        if (k >= kDfaStates) continue;
        n->dfaSets.push_back(to);
      }
      n->dfa[i * 256 + b] = (unsigned char)k;
    }
  }
  n->dfaEnd.resize(n->dfaSets.size(), 0);
  for (unsigned i = 0; i < n->dfaSets.size(); ++i) {
    NreStates d = n->dfaSets[i];
    n->dfaEnd[i] = (d & n->final_) || (throughAnchors(n, d, n->fm) & n->final_);
  }
}

// Whether state s accepts exactly one symbol and it is a byte (stored in *b).
bool oneByte(const Nre& n, unsigned s, unsigned char* b) {
  const NreSet& t = n.set;
  NreStates m = bit(s);
  unsigned count = 0, sym = 0;
  for (unsigned i = 0; i < t.keys.size() && count <= 1; ++i) {
    unsigned lo = i ? t.keys[i - 1] + 1 : 0;  // entry 2i: lo .. keys[i]-1
    if ((t.sets[2 * i] & m) && t.keys[i] > lo) {
      if (t.keys[i] - lo > 1) return false;
      ++count;
      sym = lo;
    }
    if (t.sets[2 * i + 1] & m) {
      ++count;
      sym = t.keys[i];
    }
  }
  if (count != 1 || sym > 255) return false;
  *b = (unsigned char)sym;
  return true;
}

// The states reachable from the start without passing `removed` (anchors
// counted as passable, so the paths are a superset of the real matches).
NreStates reachable(const Nre& n, NreStates removed) {
  NreStates seen = n.start & ~removed, front = seen;
  while (front) {
    NreStates to = nreNext(&n, front) & ~removed & ~seen;
    seen |= to;
    front = to;
  }
  return seen;
}

// How common a byte is in text, for choosing the byte of a literal to look
// for first: the rarer, the fewer false starts.
int byteRank(unsigned char c) {
  static const char kLetters[] = "etaoinsrhldcumfpgwybvkxjqz";  // most common first
  if (c == ' ') return 100;
  if (c >= 'a' && c <= 'z') return 90 - int(strchr(kLetters, c) - kLetters);
  if (c >= '0' && c <= '9') return 60;
  if (c >= 'A' && c <= 'Z') return 40;
  if (c == '.' || c == ',' || c == ':' || c == '-' || c == '/' || c == '_' || c == '=') return 30;
  return 10;
}

// The longest run of bytes that every match holds in a row: states that
// every path from the start to the final state passes, each taking one byte
// and leading only to the next. Kept only when a match may begin anywhere
// (an anchored start is decided by the first bytes anyway).
void findLiteral(Nre* n) {
  n->lit.clear();
  n->litRare = 0;
  n->litPair = 0;
  n->litOnly = false;
  if (!(n->start & ~n->sm)) return;
  unsigned states = unsigned(n->next.size());
  NreStates must = 0;
  unsigned char byteOf[kStates];
  for (unsigned s = 0; s < states; ++s)
    if (oneByte(*n, s, &byteOf[s]) && !(reachable(*n, bit(s)) & n->final_)) must |= bit(s);
  unsigned bestFirst = 0, bestLen = 0;
  for (unsigned s = 0; s < states; ++s) {
    if (!(must & bit(s))) continue;
    unsigned len = 1, cur = s;
    NreStates in = bit(s);
    for (;;) {
      NreStates to = n->next[cur];
      if (!to || (to & (to - 1)) || !(to & must) || (to & in)) break;
      cur = unsigned(__builtin_ctzll(to));
      in |= to;
      ++len;
    }
    if (len > bestLen) {
      bestLen = len;
      bestFirst = s;
    }
  }
  if (!bestLen) return;
  unsigned cur = bestFirst, last = bestFirst;
  int bestRank = 1000;
  for (unsigned i = 0; i < bestLen; ++i) {
    n->lit.push_back(byteOf[cur]);
    if (byteRank(byteOf[cur]) < bestRank) {
      bestRank = byteRank(byteOf[cur]);
      n->litRare = i;
    }
    last = cur;
    if (i + 1 < bestLen) cur = unsigned(__builtin_ctzll(n->next[cur]));
  }
  // The second byte: the rarest of those unlike the first (any other offset
  // when all are alike), so that a place holding the first byte alone is
  // passed over without comparing the run.
  n->litPair = n->litRare;
  int pairRank = 1000;
  for (unsigned i = 0; i < bestLen; ++i) {
    if (i == n->litRare) continue;
    int rank = n->lit[i] == n->lit[n->litRare] ? 500 : byteRank(n->lit[i]);
    if (rank < pairRank) {
      pairRank = rank;
      n->litPair = i;
    }
  }
  // The pattern is the literal alone when its one start state begins the run
  // and the run's end leads only to the final state.
  n->litOnly = n->sm == 0 && n->fm == 0 && n->start == bit(bestFirst) && n->next[last] == n->final_;
}

// The bytes every match ends with when it must end at the end of the input:
// the states that lead to the final state (through "$" anchors only), then
// the states that lead to those, and so on, as long as each such set takes
// one and the same byte and no match can begin inside it.
void findTail(Nre* n) {
  n->tail.clear();
  unsigned states = unsigned(n->next.size());
  NreStates anchors = n->sm | n->fm;
  // The final state and the "$" anchors that lead to it.
  NreStates end = n->final_;
  for (bool more = true; more;) {
    more = false;
    for (unsigned s = 0; s < states; ++s)
      if ((n->fm & bit(s)) && !(end & bit(s)) && (n->next[s] & end)) {
        end |= bit(s);
        more = true;
      }
  }
  // A match must end at the end of the input: only "$" anchors lead to the
  // final state.
  for (unsigned s = 0; s < states; ++s)
    if (!(n->fm & bit(s)) && (n->next[s] & n->final_)) return;
  NreStates entered = n->start | throughAnchors(n, n->start, n->sm);
  NreStates cur = end;
  vector<unsigned char> rev;
  while (!(cur & entered) && rev.size() < 64) {
    NreStates before = 0;
    for (unsigned s = 0; s < states; ++s)
      if ((n->next[s] & cur) && !(end & bit(s))) before |= bit(s);
    if (!before || (before & anchors)) break;
    unsigned char b = 0, first = 0;
    bool same = true;
    for (NreStates t = before; t && same; t &= t - 1) {
      unsigned s = unsigned(__builtin_ctzll(t));
      if (!oneByte(*n, s, &b)) same = false;
      else if (t == before) first = b;
      else if (b != first) same = false;
    }
    if (!same) break;
    rev.push_back(first);
    cur = before;
    end = 0;
  }
  for (unsigned i = rev.size(); i > 0; --i) n->tail.push_back(rev[i - 1]);
}

}  // namespace

bool nreMake(Nre* out, const char* begin, const char* end, NreReader reader, NreClasses classes, const char** err,
             const char** errpos) {
  if (err) *err = nullptr;
  if (errpos) *errpos = nullptr;
  if (!out || begin >= end) return false;
  Nre n;
  const char* p = begin;
  if (*p == '!') {
    n.negate = true;
    ++p;
  }
  n.start = bit(0);
  Compiler c(n, reader, classes, end);
  const char* q = c.alternatives(p, 0, kStates);
  if (q && q < end) q = c.fail("expected end", q);
  if (!q) {
    if (err) *err = c.err_;
    if (errpos) *errpos = c.errpos_;
    return false;
  }
  n.final_ = bit(c.cur_);
  // Trim the successor table to the highest state used.
  unsigned used = c.cur_ + 1;
  for (unsigned i = used; i < n.next.size(); ++i)
    if (n.next[i]) used = i + 1;
  while (n.next.size() > used) n.next.pop_back();
  // The step tables.
  n.byteSets.resize(256, 0);
  for (unsigned b = 0; b < 256; ++b) n.byteSets[b] = n.set.match(~NreStates(0), b);
  unsigned groups = (unsigned(n.next.size()) + 7) / 8;
  n.succ.resize(groups * 256, 0);
  for (unsigned g = 0; g < groups; ++g)
    for (unsigned v = 1; v < 256; ++v) {
      unsigned low = unsigned(__builtin_ctz(v));
      NreStates prev = n.succ[g * 256 + (v & (v - 1))];
      unsigned state = g * 8 + low;
      n.succ[g * 256 + v] = prev | (state < n.next.size() ? n.next[state] : 0);
    }
  buildDfa(&n);
  findLiteral(&n);
  findTail(&n);
  *out = static_cast<Nre&&>(n);
  return true;
}

Nre* nreMake(const char* begin, const char* end, NreReader reader, NreClasses classes, const char** err,
             const char** errpos) {
  Nre* n = new Nre;
  if (!nreMake(n, begin, end, reader, classes, err, errpos)) {
    delete n;
    return nullptr;
  }
  return n;
}

// --- matching -----------------------------------------------------------------------

NreStates nreNext(const Nre* nre, NreStates st) {
  NreStates out = 0;
  if (!nre->succ.empty()) {
    const NreStates* t = nre->succ.data();
    unsigned groups = nre->succ.size() / 256;
    for (unsigned g = 0; g < groups && st; ++g, st >>= 8) out |= t[g * 256 + unsigned(st & 0xFF)];
    return out;
  }
  while (st) {
    unsigned i = unsigned(__builtin_ctzll(st));
    st &= st - 1;
    if (i < nre->next.size()) out |= nre->next[i];
  }
  return out;
}

namespace {

// The states of st that accept sym.
inline NreStates accepting(const Nre* nre, NreStates st, unsigned sym) {
  return sym < 256 && !nre->byteSets.empty() ? st & nre->byteSets[sym] : nre->set.match(st, sym);
}

}  // namespace

NreStates nreMatchStep(const Nre* nre, NreStates st, unsigned sym) { return nreNext(nre, accepting(nre, st, sym)); }

// The states entered by passing anchor states of `anchors` from `from`, as
// often as they follow each other ("^^a", "a$$").
static NreStates throughAnchors(const Nre* nre, NreStates from, NreStates anchors) {
  NreStates reached = 0, pass = from & anchors;
  for (unsigned i = 0; pass && i < kStates; ++i) {
    NreStates n = nreNext(nre, pass);
    pass = n & anchors & ~reached;
    reached |= n;
  }
  return reached;
}

void nreMatchInit(const Nre* nre, NreStates* st) {
  if (!nre || !st) return;
  *st = throughAnchors(nre, nre->start, nre->sm);
}

bool nreMatchSome(const Nre* nre, NreStates* st, const unsigned* syms, unsigned n) {
  if (!nre || !st) return false;
  NreStates unanchored = nre->start & ~nre->sm;
  NreStates s = *st;
  unsigned i = 0;
  if (!nre->dfa.empty()) {
    // Over bytes through the table while it has the sets.
    NreStates d = s | unanchored;
    unsigned k = 0;
    while (k < nre->dfaSets.size() && nre->dfaSets[k] != d) ++k;
    if (k < nre->dfaSets.size()) {
      const unsigned char* t = nre->dfa.data();
      for (; i < n; ++i) {
        unsigned sym = syms[i];
        if (sym >= 256) break;
        unsigned to = t[k * 256 + sym];
        if (to == kNoDfa) break;
        k = to;
      }
      s = nre->dfaSets[k];
    }
  }
  for (; i < n; ++i) {
    s |= unanchored;
    if (s == 0 || (s & nre->final_)) {
      *st = s;
      return true;
    }
    if (s == unanchored && !nre->byteSets.empty()) {
      // Nothing under way: symbols no start state takes change nothing.
      while (i < n && syms[i] < 256 && !(nre->byteSets[syms[i]] & unanchored)) ++i;
      if (i == n) break;
    }
    s = nreMatchStep(nre, s, syms[i]);
  }
  *st = s;
  return (s | unanchored) == 0 || (s & nre->final_);
}

bool nreMatchFinish(const Nre* nre, NreStates* st) {
  if (!nre || !st) return false;
  NreStates s = *st | (nre->start & ~nre->sm);
  bool found = (s & nre->final_) || (throughAnchors(nre, s, nre->fm) & nre->final_);
  return found != nre->negate;
}

namespace {

// Whether the literal is in the bytes [p, e): the rarest byte is looked for
// with memchr, then the whole literal compared around it.
bool hasLiteral(const Nre* nre, const unsigned char* p, const unsigned char* e) {
  size_t m = nre->lit.size(), j = nre->litRare;
  if (size_t(e - p) < m) return false;
  const unsigned char* lit = nre->lit.data();
  const unsigned char* q = p + j;
  const unsigned char* qe = e - (m - 1 - j);
  while (q < qe) {
    const unsigned char* r = static_cast<const unsigned char*>(memchr(q, lit[j], size_t(qe - q)));
    if (!r) return false;
    if (memcmp(r - j, lit, m) == 0) return true;
    q = r + 1;
  }
  return false;
}

// Whether the run lit[0, m) stands at `at`.
template <class T>
inline bool litAt(const T* at, const unsigned char* lit, size_t m) {
  size_t i = 0;
  while (i < m && unsigned(at[i]) == lit[i]) ++i;
  return i == m;
}

#ifdef NRE_AVX512
// The pair check below sixteen places to a compare, for CPUs with AVX-512;
// the places past qe are masked off, so there is no rest to do one by one.
__attribute__((target("avx512f"))) bool pairScanAvx512(const unsigned* q, const unsigned* qe, ptrdiff_t d,
                                                     const unsigned char* lit, size_t m, size_t j, size_t k) {
  const __m512i a = _mm512_set1_epi32(int(lit[j])), b = _mm512_set1_epi32(int(lit[k]));
  for (; q < qe; q += 16) {
    size_t left = size_t(qe - q);
    __mmask16 lanes = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
    __mmask16 x = _mm512_mask_cmpeq_epi32_mask(lanes, _mm512_maskz_loadu_epi32(lanes, q), a);
    if (!x) continue;
    // The second byte only where the first one is: no other lane is read.
    __mmask16 y = _mm512_mask_cmpeq_epi32_mask(x, _mm512_maskz_loadu_epi32(x, q + d), b);
    for (unsigned hits = y; hits; hits &= hits - 1)
      if (litAt(q + __builtin_ctz(hits) - j, lit, m)) return true;
  }
  return false;
}
#endif

// The same over 32-bit symbols: each place holding the rare byte is checked
// for the second byte at its offset, four places to a compare, before the
// whole run is compared.
bool hasLiteral(const Nre* nre, const unsigned* p, const unsigned* e) {
  size_t m = nre->lit.size(), j = nre->litRare, k = nre->litPair;
  if (size_t(e - p) < m) return false;
  const unsigned char* lit = nre->lit.data();
  // q runs over the places of the rare byte; q + d is that of the second.
  const unsigned* q = p + j;
  const unsigned* qe = e - (m - 1 - j);
  ptrdiff_t d = ptrdiff_t(k) - ptrdiff_t(j);
#ifdef NRE_AVX512
  if (haveAvx512()) return pairScanAvx512(q, qe, d, lit, m, j, k);
#endif
#ifdef __SSE2__
  const __m128i a = _mm_set1_epi32(int(lit[j])), b = _mm_set1_epi32(int(lit[k]));
  if (qe - q >= 8) {
    const unsigned* last8 = qe - 8;
    for (;;) {
      __m128i x0 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), a);
      __m128i x1 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 4)), a);
      __m128i y0 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + d)), b);
      __m128i y1 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + d + 4)), b);
      unsigned hits = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(x0, y0)))) |
                      unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(x1, y1)))) << 4;
      for (; hits; hits &= hits - 1)
        if (litAt(q + __builtin_ctz(hits) - j, lit, m)) return true;
      if (q == last8) return false;
      // The last eight places again, overlapping those done: no one-by-one
      // rest.
      q = last8 - q >= 8 ? q + 8 : last8;
    }
  }
#endif
  for (; q < qe; ++q)
    if (*q == lit[j] && q[d] == lit[k] && litAt(q - j, lit, m)) return true;
  return false;
}

// Through the byte table from its first set; while nothing is under way,
// bytes that leave the first set where it is are passed over in a tight
// loop. 1 or 0 when that decides the answer (before negation); -1 with
// *at and *st set when a symbol past the table needs the state sets.
template <class T>
int dfaRun(const Nre* nre, const T* p, const T* last, const T** at, NreStates* st) {
  const unsigned char* t = nre->dfa.data();
  unsigned k = 0;
  while (p < last) {
    if (k == 0) {
      while (p < last && unsigned(*p) < 256 && t[*p] == 0) ++p;
      if (p == last) break;
    }
    unsigned sym = unsigned(*p);
    if (sym >= 256) break;
    unsigned to = t[k * 256 + sym];
    if (to == kNoDfa) break;
    k = to;
    ++p;
  }
  if (p == last) return nre->dfaEnd[k];
  NreStates s = nre->dfaSets[k];
  if (s & nre->final_) return 1;
  if (s == 0) return 0;
  *at = p;
  *st = s;
  return -1;
}

// Whether [p, e) ends with the tail every match ends with.
template <class T>
bool endsWithTail(const Nre* nre, const T* p, const T* e) {
  size_t m = nre->tail.size();
  if (size_t(e - p) < m) return false;
  const T* at = e - m;
  for (size_t i = 0; i < m; ++i)
    if (unsigned(at[i]) != nre->tail[i]) return false;
  return true;
}

}  // namespace

#ifdef __SSE2__
namespace {

// Widens the 16 bytes at p into out.
inline void widen16(const unsigned char* p, unsigned* out) {
  const __m128i zero = _mm_setzero_si128();
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
}

#ifdef NRE_AVX512
// The same for CPUs with AVX-512: 16 bytes to one 64-byte store, the last
// 16 bytes again, overlapping (n is at least 16).
__attribute__((target("avx512f"))) void widenAvx512(const unsigned char* p, size_t n, unsigned* out) {
  // The zero-masked form, all lanes kept (the plain one trips a false
  // uninitialized-use warning in some compilers).
  auto widen = [](const unsigned char* from, unsigned* to) __attribute__((target("avx512f"))) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm512_storeu_si512(to, _mm512_maskz_cvtepu8_epi32(__mmask16(0xFFFF), v));
  };
  for (size_t i = 0; i + 16 <= n; i += 16) widen(p + i, out + i);
  widen(p + n - 16, out + n - 16);
}

#endif

}  // namespace
#endif

void nreWiden(const char* first, const char* last, unsigned* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(first);
  size_t n = size_t(last - first);
#ifdef __SSE2__
  if (n >= 16) {
#ifdef NRE_AVX512
    if (haveAvx512()) {
      widenAvx512(p, n, out);
      return;
    }
#endif
    for (size_t i = 0; i + 16 <= n; i += 16) widen16(p + i, out + i);
    // The last 16 bytes again, overlapping what is done: no byte loop.
    widen16(p + n - 16, out + n - 16);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) out[i] = p[i];
}

bool nreMatch(const Nre* nre, const unsigned* first, const unsigned* last) {
  if (!nre) return true;
  if (!nre->tail.empty() && !endsWithTail(nre, first, last)) return nre->negate;
  if (!nre->lit.empty()) {
    bool found = hasLiteral(nre, first, last);
    if (!found || nre->litOnly) return found != nre->negate;
  }
  if (!nre->dfa.empty()) {
    const unsigned* p = first;
    NreStates s = 0;
    int r = dfaRun(nre, first, last, &p, &s);
    if (r >= 0) return bool(r) != nre->negate;
    // A symbol past the table: on with the state sets.
    nreMatchSome(nre, &s, p, unsigned(last - p));
    return nreMatchFinish(nre, &s);
  }
  NreStates st;
  nreMatchInit(nre, &st);
  nreMatchSome(nre, &st, first, unsigned(last - first));
  return nreMatchFinish(nre, &st);
}

bool nreMatchBytes(const Nre* nre, const char* first, const char* last) {
  if (!nre) return true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(first);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(last);
  if (!nre->tail.empty() && !endsWithTail(nre, p, e)) return nre->negate;
  if (!nre->lit.empty()) {
    bool found = hasLiteral(nre, p, e);
    if (!found || nre->litOnly) return found != nre->negate;
  }
  NreStates st = 0;
  if (!nre->dfa.empty()) {
    int r = dfaRun(nre, p, e, &p, &st);
    if (r >= 0) return bool(r) != nre->negate;
  } else {
    nreMatchInit(nre, &st);
  }
  // The state sets, fed in pieces widened on the stack.
  unsigned syms[64];
  while (p < e) {
    unsigned n = 0;
    while (n < 64 && p < e) syms[n++] = *p++;
    if (nreMatchSome(nre, &st, syms, n)) break;
  }
  return nreMatchFinish(nre, &st);
}

void NreCtx::init() {
  done = false;
  res = false;
  st = 0;
  if (!nre) return;
  nreMatchInit(nre, &st);
}

void NreCtx::step(unsigned sym) {
  if (done || !nre) return;
  if (nreMatchSome(nre, &st, &sym, 1)) {
    done = true;
    res = nreMatchFinish(nre, &st);
  }
}

bool NreCtx::result() {
  if (!done) {
    done = true;
    res = nreMatchFinish(nre, &st);
  }
  return res;
}

// --- printing ------------------------------------------------------------------------

ostream& operator<<(ostream& os, LoRxStates s) {
  char text[65];
  for (unsigned i = 0; i < 64; ++i) text[i] = (s.st >> i) & 1 ? '1' : '0';
  text[64] = 0;
  return os << text;
}

ostream& operator<<(ostream& os, LoChar c) {
  char text[16];
  if (c.sym >= 0x20 && c.sym <= 0x7E) snprintf(text, sizeof text, "'%c'", char(c.sym));
  else snprintf(text, sizeof text, "0x%x", c.sym);
  return os << text;
}

ostream& operator<<(ostream& os, const NreSet& s) {
  for (unsigned i = 0; i < s.sets.size(); ++i) {
    os << "    " << LoRxStates{s.sets[i]};
    if (i & 1) os << "~" << LoChar{s.keys[i / 2]};
    os << "\n";
  }
  return os;
}

ostream& operator<<(ostream& os, const Nre& n) {
  os << "Nre " << n.set;
  os << "st: " << LoRxStates{n.start} << "\n";
  os << "sm: " << LoRxStates{n.sm} << "\n";
  os << "fi: " << LoRxStates{n.final_} << "\n";
  os << "fm: " << LoRxStates{n.fm} << "\n";
  for (unsigned i = 0; i < n.next.size(); ++i) {
    if (n.next[i] == 0 && n.final_ != 0) continue;
    if (i < 10) os << " ";
    os << i << ": " << LoRxStates{n.next[i]} << "\n";
  }
  return os;
}
