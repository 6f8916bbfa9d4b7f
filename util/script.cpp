/*
 * Turns script text into a tree of Pno nodes by recursive descent, and prints such trees. A block
 * reads statements, a statement reads its arguments through value, and value picks the reader for
 * a string, variable, expression, bracket or brace by the first character, which may lead back to
 * blocks and statements. The readers take a start pointer and return a node whose rest begins
 * where the caller goes on, so rest.data() is the cursor. Failure travels up as a node whose
 * parsed() is false. The readers share just the input's end and a nesting counter, which has to be
 * lowered again on each way out.
 */
#include "util/script.h"

#include <string.h>

#include "core/ostream.h"

namespace {

// binaryAt matches text or word, reduce takes arity operands off its stack, and reduceFor compares
// prec and left to decide what is grouped first.
struct OpInfo {
  const char* text;  // symbol form
  const char* word;  // word form, or null
  const char* name;
  int arity;
  int prec;  // smaller binds tighter
  bool left;
};

// Indexed by Pno::Op, so the rows must keep the enum's order: DIFF_OP is 13 and row 13 is the
// binary minus. Row 0 is a placeholder, because op 0 marks a plain value. The size 28 is repeated
// as a bound in pnoOpName and pprint. Bit operators bind tighter than comparisons, unlike in C: (a
// & 1 = 1) means (a & 1) = 1.
const OpInfo kOps[28] = {
    {"", nullptr, "", 0, 0, false},
    {"<=", nullptr, "LEQ_OP", 2, 60, true},
    {">=", nullptr, "MEQ_OP", 2, 60, true},
    {"!=", nullptr, "NEQ_OP", 2, 60, true},
    {"&&", "and", "AND_OP", 2, 100, true},
    {"||", "or", "OR_OP", 2, 110, true},
    {"<<", nullptr, "SHL_OP", 2, 40, false},
    {">>", nullptr, "SHR_OP", 2, 40, false},
    {"!", nullptr, "NOT_OP", 1, -15, false},
    {"-", nullptr, "NEG_OP", 1, -15, false},
    {"~", nullptr, "INV_OP", 1, -15, false},
    {"->", nullptr, "", 2, -100, true},
    {"+", nullptr, "SUM_OP", 2, 0, true},
    {"-", nullptr, "DIFF_OP", 2, 0, true},
    {"*", nullptr, "MULT_OP", 2, -10, true},
    {"/", nullptr, "DIV_OP", 2, -10, true},
    {"%", nullptr, "MOD_OP", 2, -10, true},
    {"<", nullptr, "LESS_OP", 2, 60, true},
    {">", nullptr, "MORE_OP", 2, 60, true},
    {"=", nullptr, "EQ_OP", 2, 60, true},
    {"&", nullptr, "BITAND_OP", 2, 10, true},
    {"|", nullptr, "BITOR_OP", 2, 30, true},
    {"^", nullptr, "BITXOR_OP", 2, 20, true},
    {"in", "in", "IN_OP", 2, 80, true},
    {"has", "has", "HAS_OP", 2, 80, true},
    {"~", nullptr, "MATCH_OP", 2, 60, true},
    {"any", "any", "NONNULL_OP", 1, -15, false},
    {"", nullptr, "CAT_OP", 0, 0, false},
};

// Upper-case letters are left out, so a word containing one is not taken whole as a command or
// argument name.
bool nameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/'; }
bool varChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-./:_", c) != nullptr;
}
// Many operator characters belong to a bare value, so an operator after one needs a blank before
// it: (a + b) is a sum, (a+b) the single value a+b. "=" is not among them.
bool bareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && strchr("!#%&*+,-./:<>@^_|~", c) != nullptr);
}
bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
// Expects a character that upperHex accepts: 'C' gives 12.
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// Expressions nest within expressions and blocks within blocks; past this
// depth the input is refused, so no text can exhaust the stack.
const int kMaxDepth = 200;

class Parser {
 public:
  Parser(const char* end) : end_(end) {}

  Pno block(const char* p);
  Pno statement(const char* p);

 private:
  string_view view(const char* from, const char* to) const { return string_view(from, unsigned(to - from)); }
  string_view restFrom(const char* p) const { return view(p, end_); }
  // The node covers from..to and its rest starts at to. parsed() rejects it by kind even when the
  // text is not empty, so callers can hand it up unchanged.
  Pno err(const char* from, const char* to) const {
    Pno n;
    n.kind = Pno::ERR;
    n.text = view(from, to);
    n.rest = restFrom(to);
    return n;
  }
  const char* skipBlanks(const char* p, bool lineEnds) const;
  const char* nameEnd(const char* p) const {
    while (p < end_ && nameChar(*p)) ++p;
    return p;
  }
  Pno value(const char* p);
  Pno lookup(const char* p);
  Pno quoted(const char* p);
  Pno expression(const char* p);
  Pno operand(const char* p);
  Pno bracket(const char* p);
  Pno braces(const char* p);
  // The binary operator at p: its code and end, or 0.
  unsigned binaryAt(const char* p, const char** after) const;

  const char* end_;
  int depth_ = 0;
};

// With lineEnds false, line ends stay because they close a statement, and "#" stays because it may
// begin a bare value. With lineEnds true both are skipped, a comment up to its line end.
const char* Parser::skipBlanks(const char* p, bool lineEnds) const {
  while (p < end_) {
    char c = *p;
    if (c == ' ' || c == '\t') {
      ++p;
    } else if (c == '\\' && p + 1 < end_ && strchr(" \t\r\n", p[1])) {
      // A backslash before a blank or line end swallows the whole run of them in either mode,
      // which is how a command continues on the next line.
      ++p;
      while (p < end_ && strchr(" \t\r\n", *p)) ++p;
    } else if (lineEnds && (c == '\n' || c == '\r')) {
      ++p;
    } else if (lineEnds && c == '#') {
      while (p < end_ && *p != '\n') ++p;
    } else {
      break;
    }
  }
  return p;
}

// Stays a BLOCK whether the input ran out or something did not parse; the caller tells by rest,
// where braces looks for its "}". The loop moves forward each time round because parsed() demands
// a non-empty text.
Pno Parser::block(const char* p) {
  Pno b;
  b.kind = Pno::BLOCK;
  const char* start = p;
  if (++depth_ > kMaxDepth) {
    --depth_;
    return err(p, p);
  }
  for (;;) {
    const char* at = skipBlanks(p, true);
    if (at >= end_) {
      p = at;
      break;
    }
    Pno s = statement(at);
    // statement has no case for "(", so an expression standing alone as a statement is tried here.
    if (!s.parsed() && at < end_ && *at == '(') s = expression(at);
    if (!s.parsed()) {
      p = at;
      break;
    }
    p = s.rest.data();
    b.children.push_back(static_cast<Pno&&>(s));
  }
  --depth_;
  b.text = view(start, p);
  b.rest = restFrom(p);
  return b;
}

// Tries name=value, then a command with arguments, then a variable. The node's text stops before
// the separators, while rest lies beyond them.
Pno Parser::statement(const char* p) {
  p = skipBlanks(p, true);
  const char* start = p;
  const char* ne = nameEnd(p);
  Pno cmd;
  if (ne > p && ne < end_ && *ne == '=') {
    // name=value: the statement is one argument.
    Pno v = value(ne + 1);
    // value skips no blanks, so a blank right after "=" is an error here; among a command's
    // arguments it just ends the list.
    if (!v.parsed()) return err(start, ne + 1);
    Pno a;
    a.kind = Pno::ARG;
    a.setExtra(view(p, ne));
    a.text = view(start, v.rest.data());
    p = v.rest.data();
    a.children.push_back(static_cast<Pno&&>(v));
    cmd = static_cast<Pno&&>(a);
  } else if (ne > p) {
    cmd.kind = Pno::CMD;
    cmd.setExtra(view(p, ne));
    p = ne;
    for (;;) {
      const char* at = skipBlanks(p, false);
      if (at == p || at >= end_) break;  // arguments are separated by blanks
      // The named form has to be tried before value, which would accept the name alone and leave
      // the "=" behind.
      const char* an = nameEnd(at);
      if (an > at && an < end_ && *an == '=') {
        Pno v = value(an + 1);
        if (!v.parsed()) break;  // a name and "=" without a value ends the arguments
        Pno a;
        a.kind = Pno::ARG;
        a.setExtra(view(at, an));
        a.text = view(at, v.rest.data());
        p = v.rest.data();
        a.rest = v.rest;
        a.children.push_back(static_cast<Pno&&>(v));
        cmd.children.push_back(static_cast<Pno&&>(a));
        continue;
      }
      Pno v = value(at);
      if (!v.parsed()) break;
      p = v.rest.data();
      cmd.children.push_back(static_cast<Pno&&>(v));
    }
    cmd.text = view(start, p);
  } else if (p < end_ && *p == '$') {
    cmd = lookup(p);
    if (!cmd.parsed()) return cmd;
    p = cmd.rest.data();
  } else {
    return err(start, start);
  }
  // The statement ends at ";" or a line end; further blanks, line ends and
  // separators go with it.
  const char* q = skipBlanks(p, false);
  if (q < end_ && (*q == ';' || *q == '\n' || *q == '\r')) {
    // A round takes blanks, line ends, comments and at most one ";", so a run of separators needs
    // several rounds; the loop stops when a round moves nothing.
    while (q < end_) {
      const char* r = skipBlanks(q, true);
      if (r < end_ && *r == ';') r++;
      if (r == q) break;
      q = r;
    }
    p = q;
  }
  cmd.rest = restFrom(p);
  return cmd;
}

Pno Parser::value(const char* p) {
  if (p >= end_) return err(p, p);
  switch (*p) {
    case '"': return quoted(p);
    case '$': return lookup(p);
    case '(': return expression(p);
    case '[': return bracket(p);
    case '{': return braces(p);
    default: break;
  }
  const char* q = p;
  while (q < end_ && bareChar(*q)) ++q;
  if (q == p) return err(p, p);
  Pno v;
  v.kind = Pno::VAL;
  v.text = view(p, q);
  v.setExtra(v.text);
  v.rest = restFrom(q);
  return v;
}

Pno Parser::lookup(const char* p) {
  const char* q = p + 1;
  while (q < end_ && varChar(*q)) ++q;
  if (q == p + 1) return err(p, q);
  Pno l;
  l.kind = Pno::LOOKUP;
  l.text = view(p + 1, q);
  l.setExtra(l.text);
  l.rest = restFrom(q);
  return l;
}

// Returns the inner statement itself, not a wrapper node: its kind and text stay, and just rest is
// moved past the "]". One statement fits between the brackets.
Pno Parser::bracket(const char* p) {
  if (++depth_ > kMaxDepth) {
    --depth_;
    return err(p, p);
  }
  Pno s = statement(p + 1);
  --depth_;
  if (!s.parsed()) return s.kind == Pno::ERR ? static_cast<Pno&&>(s) : err(p, p + 1);
  const char* q = skipBlanks(s.rest.data(), true);
  if (q >= end_ || *q != ']') return err(p, q);
  s.rest = restFrom(q + 1);
  return s;
}

Pno Parser::braces(const char* p) {
  Pno b = block(p + 1);
  const char* q = b.rest.data();
  if (b.kind != Pno::BLOCK || q >= end_ || *q != '}') return err(p, q);
  // The braces are put into the text so that "{}" counts as parsed; the empty block inside has an
  // empty text, which parsed() would refuse.
  b.text = view(p, q + 1);
  b.rest = restFrom(q + 1);
  return b;
}

// Without a substitution the result is one STR node. With one it is a CAT_OP value whose children
// are, in order, the literal pieces and the substituted nodes: "a$x" gives a STR for a and a
// LOOKUP for x.
Pno Parser::quoted(const char* p) {
  const char* q = p + 1;
  vector<Pno> pieces;
  string text;         // the decoded text of the current piece
  const char* pieceStart = q;
  bool changed = false;  // decoding made the piece differ from its source
  auto closePiece = [&](const char* at) {
    // Drops the empty pieces at the string's ends or between two adjacent substitutions.
    if (pieceStart == at && text.empty()) return;
    Pno s;
    s.kind = Pno::STR;
    s.text = view(pieceStart, at);
    if (changed) {
      s.str = static_cast<string&&>(text);
      // Sets a flag instead of a view, so extra() reads str from wherever the node has been moved
      // to.
      s.setExtraFromStr();
    } else {
      s.setExtra(s.text);
    }
    s.rest = restFrom(at);
    pieces.push_back(static_cast<Pno&&>(s));
    text = string();
    changed = false;
  };
  bool substituted = false;
  while (q < end_ && *q != '"') {
    char c = *q;
    if (c == '\\') {
      if (q + 1 >= end_) return err(p, end_);
      char e = q[1];
      changed = true;
      if (strchr(" \t\r\n", e)) {
        q += 1;
        while (q < end_ && strchr(" \t\r\n", *q)) ++q;
        continue;
      }
      const char* simple = strchr("\"$?\\", e);
      if (e != '\0' && simple) {
        text.push_back(e);
        q += 2;
        continue;
      }
      static const char kLetters[] = "abfnrtv";
      static const char kCodes[] = {7, 8, 12, 10, 13, 9, 11};
      const char* letter = e != '\0' ? strchr(kLetters, e) : nullptr;
      if (e == '_') {
        text.push_back(' ');
        q += 2;
      } else if (letter) {
        text.push_back(kCodes[letter - kLetters]);
        q += 2;
      } else if (q + 2 < end_ && upperHex(e) && upperHex(q[2])) {
        // Hex digits must be upper case, since a, b and f are letter escapes: \41 gives 4 * 16 + 1
        // = 65, the letter A.
        text.push_back(char(hexValue(e) << 4 | hexValue(q[2])));
        q += 3;
      } else {
        return err(p, q + 2);
      }
      continue;
    }
    if (c == '$' && q + 1 < end_ && (q[1] == '"' || q[1] == '(' || q[1] == '[' || varChar(q[1]))) {
      closePiece(q);
      Pno sub;
      switch (q[1]) {
        case '"':
          // quoted does not count its own nesting as expression and bracket do, so a string
          // directly inside a string is counted here.
          if (depth_ >= kMaxDepth) return err(p, q + 1);
          ++depth_;
          sub = quoted(q + 1);
          --depth_;
          break;
        case '(': sub = expression(q + 1); break;
        case '[': sub = bracket(q + 1); break;
        default: sub = lookup(q); break;
      }
      if (!sub.parsed()) return sub.kind == Pno::ERR ? static_cast<Pno&&>(sub) : err(p, q + 1);
      q = sub.rest.data();
      pieces.push_back(static_cast<Pno&&>(sub));
      pieceStart = q;
      substituted = true;
      continue;
    }
    text.push_back(c);
    ++q;
  }
  if (q >= end_) return err(p, end_);  // no closing quote
  if (!substituted) {
    Pno s;
    s.kind = Pno::STR;
    s.text = view(p, q + 1);
    if (changed) {
      s.str = static_cast<string&&>(text);
      s.setExtraFromStr();
    } else {
      s.setExtra(view(p + 1, q));
    }
    s.rest = restFrom(q + 1);
    return s;
  }
  closePiece(q);
  Pno cat;
  cat.kind = Pno::VAL;
  cat.op = Pno::CAT_OP;
  cat.text = view(p, q + 1);
  cat.rest = restFrom(q + 1);
  cat.children = static_cast<vector<Pno>&&>(pieces);
  return cat;
}

// Two-character operators go first, or "<=" would be read as "<". In this position "-" is DIFF_OP
// and "~" is MATCH_OP; operand reads the same characters as prefixes.
unsigned Parser::binaryAt(const char* p, const char** after) const {
  if (p >= end_) return 0;
  static const unsigned kTwo[] = {Pno::LEQ_OP, Pno::MEQ_OP, Pno::NEQ_OP, Pno::AND_OP,
                                  Pno::OR_OP,  Pno::SHL_OP, Pno::SHR_OP, Pno::ARROW_OP};
  if (p + 1 < end_) {
    for (unsigned op : kTwo) {
      if (p[0] == kOps[op].text[0] && p[1] == kOps[op].text[1]) {
        *after = p + 2;
        return op;
      }
    }
  }
  static const unsigned kOne[] = {Pno::SUM_OP,  Pno::DIFF_OP,   Pno::MULT_OP,  Pno::DIV_OP,    Pno::MOD_OP,   Pno::LESS_OP,
                                  Pno::MORE_OP, Pno::EQ_OP,     Pno::BITAND_OP, Pno::BITOR_OP, Pno::BITXOR_OP, Pno::MATCH_OP};
  for (unsigned op : kOne) {
    if (p[0] == kOps[op].text[0]) {
      *after = p + 1;
      return op;
    }
  }
  const char* we = nameEnd(p);
  string_view word = view(p, we);
  static const unsigned kWords[] = {Pno::AND_OP, Pno::OR_OP, Pno::IN_OP, Pno::HAS_OP};
  for (unsigned op : kWords) {
    // kWords may list just operators with a non-null word. The whole name has to match, so "index"
    // is not taken for "in".
    if (word.size() == strlen(kOps[op].word) && memcmp(word.data(), kOps[op].word, word.size()) == 0) {
      *after = we;
      return op;
    }
  }
  return 0;
}

// A prefix comes back as a VAL with an op and no children, to be stacked by expression. The prefix
// test precedes value, so -5 becomes NEG_OP applied to 5.
Pno Parser::operand(const char* p) {
  p = skipBlanks(p, true);
  if (p >= end_) return err(p, p);
  unsigned prefix = 0;
  const char* after = p + 1;
  if (*p == '!') prefix = Pno::NOT_OP;
  else if (*p == '-') prefix = Pno::NEG_OP;
  else if (*p == '~') prefix = Pno::INV_OP;
  else if (nameEnd(p) == p + 3 && memcmp(p, "any", 3) == 0) prefix = Pno::NONNULL_OP, after = p + 3;
  if (prefix) {
    Pno v;
    v.kind = Pno::VAL;
    v.op = (unsigned char)prefix;
    v.text = view(p, after);
    v.rest = restFrom(after);
    return v;  // the caller takes the operand that follows
  }
  return value(p);
}

// Operator precedence parsing with two stacks, one of operands and one of operators, where
// opStarts runs parallel to ops. In (1 + 2 * 3) the "*" does not reduce the "+", as 0 is not below
// -10, so ")" builds 2 * 3 first. In (1 * 2 + 3) the "+" reduces the "*" at once. The result is
// the inner node, with no node for the parentheses.
Pno Parser::expression(const char* p) {
  if (++depth_ > kMaxDepth) {
    --depth_;
    return err(p, p);
  }
  const char* start = p;
  const char* q = p + 1;
  vector<Pno> operands;
  vector<unsigned> ops;
  vector<const char*> opStarts;
  auto reduce = [&]() {
    unsigned op = ops.back();
    ops.pop_back();
    const char* from = opStarts.back();
    opStarts.pop_back();
    Pno v;
    v.kind = Pno::VAL;
    v.op = (unsigned char)op;
    unsigned n = unsigned(kOps[op].arity);
    if (operands.size() < n) return;
    const char* to = operands.back().text.end();
    // For a binary operator the text begins at the left operand; for a prefix it begins at the
    // operator.
    if (n == 2 && operands[operands.size() - 2].text.data() < from) from = operands[operands.size() - 2].text.data();
    for (unsigned k = 0; k < n; ++k) {
      Pno moved = static_cast<Pno&&>(operands[operands.size() - n + k]);
      v.children.push_back(static_cast<Pno&&>(moved));
    }
    for (unsigned k = 0; k < n; ++k) operands.pop_back();
    v.text = view(from, to);
    v.rest = restFrom(to);
    operands.push_back(static_cast<Pno&&>(v));
  };
  // Reduces the stacked operators that bind tighter than `prec`.
  auto reduceFor = [&](int prec, bool left) {
    (void)left;
    // Equal precedence reduces when the stacked operator is left-associative, so a - b - c becomes
    // (a - b) - c.
    while (!ops.empty()) {
      const OpInfo& top = kOps[ops.back()];
      if (top.prec < prec || (top.prec == prec && top.left)) reduce();
      else break;
    }
  };
  for (;;) {
    // Prefixes, then one operand.
    for (;;) {
      Pno o = operand(q);
      // A finished (!a) also has a unary op, but it has a child; the empty child list is what
      // marks a prefix still waiting for its operand.
      if (o.kind == Pno::VAL && o.op != 0 && o.children.empty() && kOps[o.op].arity == 1) {
        ops.push_back(o.op);
        opStarts.push_back(o.text.data());
        q = o.rest.data();
        continue;
      }
      if (!o.parsed()) {
        --depth_;
        return o.kind == Pno::ERR ? static_cast<Pno&&>(o) : err(start, q);
      }
      q = o.rest.data();
      operands.push_back(static_cast<Pno&&>(o));
      break;
    }
    const char* at = skipBlanks(q, true);
    if (at < end_ && *at == ')') {
      while (!ops.empty()) reduce();
      --depth_;
      if (operands.size() != 1) return err(start, at);
      Pno r = static_cast<Pno&&>(operands[0]);
      r.rest = restFrom(at + 1);
      return r;
    }
    const char* after = nullptr;
    unsigned op = binaryAt(at, &after);
    if (!op) {
      --depth_;
      return err(start, at);  // no ")" after an operand
    }
    reduceFor(kOps[op].prec, kOps[op].left);
    ops.push_back(op);
    opStarts.push_back(at);
    q = after;
  }
}

// --- printing ----------------------------------------------------------------

const char* kKindNames[] = {"", "ERR", "SPACE", "NAME", "VAL", "LOOKUP", "STR", "CMD", "ARG", "BLOCK"};

void indentBy(ostream& os, int indent) {
  for (int i = 0; i < indent; ++i) os << "  ";
}

// operator<< has no parameter for the depth, so it is kept here across the recursion and is back
// at its old value when a node is done.
int gDumpLevel = 0;

}  // namespace

const char* pnoOpName(unsigned op) { return op < 28 ? kOps[op].name : ""; }

Pno parseBlock(string_view text, bool copy) {
  if (!copy) {
    Parser p(text.end());
    return p.block(text.data());
  }
  string owned(text);
  // The views point into the string's block, which moves with the node.
  Parser p(owned.data() + owned.size());
  // Must parse owned, not text, since the nodes keep pointers into what was parsed and the
  // caller's text may go away.
  Pno b = p.block(owned.data());
  b.str = static_cast<string&&>(owned);
  return b;
}

void pprint(ostream& os, const Pno& n, int indent) {
  switch (n.kind) {
    case Pno::ERR: os << n; return;
    case Pno::SPACE: os << " ?SPACE? "; return;
    case Pno::NAME: os << " ?NAME? "; return;
    case Pno::VAL: {
      if (n.op == 0) {
        os << n.extra();
      } else if (n.op == Pno::CAT_OP) {
      } else if (n.op < 28 && kOps[n.op].arity == 1 && !n.children.empty()) {
        os << kOps[n.op].text << " ";
        pprint(os, n.children[0], indent + 1);
      } else if (n.children.size() == 2) {
        // Both operands get parentheses, so the tree's grouping shows without knowing precedences:
        // (1 + 2 * 3) prints as (1) + ((2) * (3)).
        os << "(";
        pprint(os, n.children[0], indent + 1);
        os << ") " << (n.op < 28 ? kOps[n.op].text : "?") << " (";
        pprint(os, n.children[1], indent + 1);
        os << ")";
      }
      return;
    }
    case Pno::LOOKUP: os << "$" << n.extra(); return;
    case Pno::STR: os << "\"" << n.extra() << "\""; return;
    case Pno::CMD:
      indentBy(os, indent);
      os << n.extra();
      for (const Pno& c : n.children) {
        os << " ";
        pprint(os, c, indent + 1);
      }
      os << "\n";
      return;
    case Pno::ARG:
      os << n.extra() << "=";
      if (!n.children.empty()) pprint(os, n.children[0], indent + 1);
      os << " ";
      return;
    case Pno::BLOCK:
      os << "{\n";
      for (const Pno& c : n.children) {
        indentBy(os, indent);
        pprint(os, c, indent + 1);
        os << "\n";
      }
      indentBy(os, indent);
      os << "}\n";
      return;
    default: return;
  }
}

ostream& operator<<(ostream& os, const Pno& n) {
  indentBy(os, gDumpLevel);
  if (n.kind >= 1 && n.kind <= 9) os << " Pno::" << kKindNames[n.kind];
  else os << unsigned(n.kind);
  // An operator without a name prints as its number, so ARROW_OP shows as 11.
  if (n.op) {
    const char* name = pnoOpName(n.op);
    if (*name) os << " " << name;
    else os << " " << unsigned(n.op);
  }
  if (!n.str.empty()) os << " D";
  if (!n.extra().empty()) os << " [" << n.extra() << "]";
  os << "\n";
  ++gDumpLevel;
  for (const Pno& c : n.children) os << c;
  --gDumpLevel;
  return os;
}
