/*
 * Compiles a postfix operation list into a graph of checks and answers it in three-valued logic.
 * init() runs the list over a stack of check indices and links operators and operands in both
 * directions; what is left on the stack becomes the terms, joined as by AND. eval() goes through
 * the leaves in list order and passes decided values up the parent links until a term is no or the
 * leaves are used up. Caches of earlier evaluations can stand in for the whole answer or for
 * single checks.
 */
#include "util/query.h"

#include "core/ostream.h"

namespace boool_impl {
ostream& operator<<(ostream& os, boool b) { return os << (b == no ? "no" : b == yes ? "yes" : "maybe"); }
}  // namespace boool_impl

using boool_impl::maybe;
using boool_impl::no;
using boool_impl::yes;

namespace {

// Versions come from one counter for the process: 0, 1, 2 ... and after
// 0xFFFFFFFF on from 1.
uint32_t nextVersion() {
  static uint32_t next = 0;
  uint32_t v = next;
  next = next == 0xFFFFFFFFu ? 1 : next + 1;
  return v;
}

// The value all the given values that are not maybe agree on; maybe when
// none is decided or two disagree.
struct Agreement {
  bool any = false, conflict = false;
  boool value = maybe;
  void add(boool b) {
    if (b != no && b != yes) return;
    // A conflict is never taken back: yes, no, no gives maybe, although value is no by then.
    if (any && b != value) conflict = true;
    any = true;
    value = b;
  }
  boool result() const { return any && !conflict ? value : maybe; }
};

}  // namespace

void Query::init(const vset<unsigned>& keys, const vector<zl::flat_message>& ops, Factory factory) {
  version_ = nextVersion();
  checks_.clear();
  vector<unsigned> stack;
  // The links are indices, not pointers, because checks_ may move its elements as it grows.
  auto link = [this](unsigned parent, unsigned operand) {
    checks_[operand].parents.push_back(parent);
    checks_[parent].operands.push_back(operand);
  };
  for (const zl::flat_message& m : ops) {
    unsigned i = checks_.size();
    checks_.push_back(Check());
    Check& c = checks_.back();
    c.op = m.get(zl::u32_id(kOpField), 0u);
    c.qidx = m.get(zl::u32_id(kQidxField), 0u);
    switch (c.op) {
      case OP_PLACEHOLDER: break;
      case OP_STACK_CLEAR:
      case OP_STACK:
        // qidx counts from the bottom of the stack and the operand stays there, so one check can
        // gain several parents. An index beyond the top links nothing, and this check then stays
        // maybe.
        if (c.qidx < stack.size()) link(i, stack[c.qidx]);
        if (c.op == OP_STACK_CLEAR) stack.clear();
        break;
      case OP_NOT:
      case OP_AND:
      case OP_OR: {
        unsigned pops = c.op == OP_NOT ? 1 : 2;
        // On a short stack the operator gets fewer operands. An AND or OR with one operand can
        // then be decided only by its absorbing value, and a NOT without one stays maybe.
        for (unsigned k = 0; k < pops && !stack.empty(); ++k) {
          link(i, stack.back());
          stack.pop_back();
        }
        break;
      }
      default: {
        bool found = false;
        for (unsigned key : keys) {
          if (m.has(key)) {
            checks_[i].fn = factory(c.op, key, m);
            found = true;
            break;
          }
        }
        if (!found) checks_[i].fn = [](QueryParams*) { return maybe; };
      }
    }
    // A placeholder is pushed too; with neither function nor operands it stays maybe, and as a
    // term it keeps the answer from being yes.
    stack.push_back(i);
  }
  // For A, B, OP_AND, C the stack ends as 2, 3, so the AND and C are the terms.
  for (unsigned i : stack) checks_[i].term = true;
}

boool Query::eval(QueryParams* params, ChargeCache* cache, ChargeCache** prior) {
  // 1. Earlier answers that agree decide at once.
  Agreement earlier;
  // The caches in prior are read before cache is written, so cache may be one of them. Their
  // version is not compared here, so the caller must pass only caches of this same compiled query.
  if (prior)
    for (ChargeCache** p = prior; *p; ++p) earlier.add((*p)->result);
  if (earlier.result() != maybe) {
    if (cache) {
      cache->version = version_;
      cache->result = earlier.result();
      cache->trace.clear();
    }
    return earlier.result();
  }

  unsigned n = checks_.size();
  vector<boool> value;
  vector<unsigned char> decided;
  // Counts the decided parents of each check, to tell whether the check can still matter.
  vector<unsigned> decidedParents;
  value.resize(n, maybe);
  decided.resize(n, 0);
  decidedParents.resize(n, 0);
  bool termNo = false;

  // Decides check i and whatever that decides in turn above it.
  vector<unsigned> work;
  auto decide = [&](unsigned first, boool v) {
    value[first] = v;
    decided[first] = 1;
    work.clear();
    work.push_back(first);
    while (!work.empty()) {
      unsigned i = work.back();
      work.pop_back();
      if (checks_[i].term && value[i] == no) termNo = true;
      for (unsigned o : checks_[i].operands) decidedParents[o]++;
      for (unsigned p : checks_[i].parents) {
        if (decided[p]) continue;
        const Check& c = checks_[p];
        boool r = maybe;
        switch (c.op) {
          case OP_STACK_CLEAR:
          case OP_STACK: r = value[i]; break;
          case OP_NOT: r = value[i] == yes ? no : value[i] == no ? yes : maybe; break;
          case OP_AND:
          case OP_OR: {
            // One no settles an AND and one yes an OR, whatever the other operand is.
            boool absorbing = c.op == OP_AND ? no : yes;
            if (value[i] == absorbing) {
              r = absorbing;
              break;
            }
            unsigned agreeing = 0;
            for (unsigned o : c.operands) agreeing += decided[o] && value[o] != absorbing && value[o] != maybe;
            // Without an absorbing value both operands must be decided: in an AND the first yes
            // leaves it open, the second makes it yes.
            if (agreeing == 2 && c.operands.size() == 2) r = c.op == OP_AND ? yes : no;
            break;
          }
          default: break;
        }
        if (r == maybe) continue;
        value[p] = r;
        decided[p] = 1;
        work.push_back(p);
      }
    }
  };

  // 2. The checks in order, while they can still matter.
  for (unsigned i = 0; i < n && !termNo; ++i) {
    const Check& c = checks_[i];
    if (decided[i] || !c.fn) continue;
    // A leaf whose direct parents are all decided is skipped. This also covers a leaf with no
    // parents that OP_STACK_CLEAR dropped from the stack.
    if (!c.term && decidedParents[i] == c.parents.size()) continue;
    Agreement traced;
    if (prior)
      for (ChargeCache** p = prior; *p; ++p)
        if (i < (*p)->trace.size()) traced.add((*p)->trace[i]);
    boool v = traced.result();
    // With null params no function is called, and only remembered values can decide a check.
    if (v == maybe && params) v = c.fn(params);
    if (v == yes || v == no) decide(i, v);
  }

  // 3. The answer: no at the first term that is no, yes when every term is
  // yes, else the first term's value that is not yes.
  boool answer = yes;
  if (termNo) {
    answer = no;
  } else {
    // No term is no here, so one that is not yes is maybe. Without terms the answer stays yes.
    for (unsigned i = 0; i < n; ++i) {
      if (!checks_[i].term || value[i] == yes) continue;
      answer = value[i];
      break;
    }
  }
  if (cache) {
    cache->version = version_;
    cache->result = answer;
    cache->trace.clear();
    // Checks that were skipped stand as maybe in the trace, and Agreement passes over them when it
    // is reused.
    if (answer != maybe) cache->trace = value;
  }
  return answer;
}

ostream& operator<<(ostream& os, const Query* q) {
  if (!q) return os << "(null)";
  os << "{ ver=" << q->version_ << " ops={";
  for (unsigned i = 0; i < q->checks_.size(); ++i) {
    const Query::Check& c = q->checks_[i];
    os << " " << i << ":{";
    if (c.fn) os << " fn=function_obj";
    os << " op=" << c.op;
    if (c.qidx) os << " qidx=" << c.qidx;
    if (!c.parents.empty()) {
      os << " ff={";
      for (unsigned p : c.parents) os << " " << p;
      os << " }";
    }
    if (c.term) os << " TERM";
    os << " }";
  }
  return os << " } }";
}

ostream& operator<<(ostream& os, const ChargeCache* c) {
  if (!c) return os << "(null)";
  os << "{ ver=" << c->version << " cache=" << c->result;
  if (!c->trace.empty()) {
    os << " trace={";
    for (unsigned i = 0; i < c->trace.size(); ++i) os << " " << i << ":" << c->trace[i];
    os << " }";
  }
  return os << " }";
}
