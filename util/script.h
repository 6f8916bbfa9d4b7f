// The console script parser: script text (commands with named and
// positional arguments, variables, quoted strings with substitutions,
// parenthesised expressions, command substitution in brackets, blocks in
// braces) into a tree of Pno nodes, without running anything; pprint prints
// a tree back as script text, operator<< dumps it for debugging.
//
// Nodes keep views into the parsed text, or, with parseBlock(text, true),
// into the block's own copy of it: a tree is moved, never copied.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/string_view.h"
#include "core/vector.h"

class ostream;

struct Pno {
  enum Kind : unsigned char { ERR = 1, SPACE = 2, NAME = 3, VAL = 4, LOOKUP = 5, STR = 6, CMD = 7, ARG = 8, BLOCK = 9 };
  // Operator codes of VAL nodes that are operations.
  enum Op : unsigned char {
    LEQ_OP = 1, MEQ_OP, NEQ_OP, AND_OP, OR_OP, SHL_OP, SHR_OP, NOT_OP, NEG_OP, INV_OP, ARROW_OP, SUM_OP, DIFF_OP,
    MULT_OP, DIV_OP, MOD_OP, LESS_OP, MORE_OP, EQ_OP, BITAND_OP, BITOR_OP, BITXOR_OP, IN_OP, HAS_OP, MATCH_OP,
    NONNULL_OP, CAT_OP
  };

  unsigned char kind = ERR;
  unsigned char op = 0;
  string_view text;  // the source the node covers
  string_view rest;  // the input after it
  vector<Pno> children;
  string str;  // a string piece's decoded text; a copying block's source
  uint32_t word = 0;

  Pno() {}
  Pno(Pno&&) = default;
  Pno& operator=(Pno&&) = default;
  Pno(const Pno&) = delete;
  Pno& operator=(const Pno&) = delete;

  // The display text: a command's or an argument's name, the characters of
  // a name, lookup or bare value, a string's decoded text; empty otherwise.
  string_view extra() const { return extraOwn_ ? string_view(str.data(), str.size()) : extra_; }
  void setExtra(string_view v) {
    extra_ = v;
    extraOwn_ = false;
  }
  void setExtraFromStr() { extraOwn_ = true; }

  bool parsed() const { return kind != ERR && !text.empty(); }

 private:
  string_view extra_;
  bool extraOwn_ = false;
};

// A BLOCK of the statements of text; its rest is where parsing stopped
// (empty when all of it was read).
Pno parseBlock(string_view text, bool copy);
// As script text, two spaces per indent level.
void pprint(ostream& os, const Pno& node, int indent);
// One line per node, children indented below it.
ostream& operator<<(ostream& os, const Pno& node);

// The operator's printed name ("" for codes without one).
const char* pnoOpName(unsigned op);
