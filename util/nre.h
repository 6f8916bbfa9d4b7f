// Regular expressions over 32-bit symbols: a pattern compiles into a
// position automaton of at most 64 states whose state sets are single 64-bit
// words, so that a match step is a table search and a few word operations.
// The caller reads the pattern's symbols and expands named classes; the
// engine supplies . [set] (group) | * + ? ^ $ and a leading ! that inverts
// the answer. A match is an unanchored search.
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "util/function_ref.h"

class ostream;

typedef unsigned long long NreStates;

// The symbol table: sorted keys (ending with 0xFFFFFFFF) and two state sets
// per key: entry 2i accepts the symbols strictly between key i-1 and key i,
// entry 2i+1 exactly key i.
struct NreSet {
  vector<unsigned> keys;
  vector<NreStates> sets;

  NreSet();
  // The index of the first key not below v.
  unsigned keyFind(unsigned v) const;
  void keyAdd(unsigned v);
  // State accepts lo..hi inclusive.
  void add(unsigned state, unsigned lo, unsigned hi);
  // Flips the state in every entry.
  void invert(unsigned state);
  NreStates match(NreStates st, unsigned sym) const;
  bool has(unsigned state, unsigned sym) const { return (match(NreStates(1) << state, sym)) != 0; }
};

struct Nre {
  bool negate = false;
  NreStates start = 0, final_ = 0;
  NreStates sm = 0;  // entered only at the start of the input ("^")
  NreStates fm = 0;  // left only at the end of the input ("$")
  NreSet set;
  vector<NreStates> next;  // successors after a symbol accepted in each state
  // Built by nreMake for steps over symbols below 256: the states that
  // accept each byte, and the successors of every value of each group of 8
  // states (256 entries per group).
  vector<NreStates> byteSets;
  vector<NreStates> succ;
  // The first state sets reached over bytes, each with a row of 256 next
  // sets (0xFF: not in the table): a byte then costs one table read.
  vector<NreStates> dfaSets;
  vector<unsigned char> dfa;
  vector<unsigned char> dfaEnd;  // per set: a match when the input ends there
  // Bytes that every match holds in a row (empty: none found): an input
  // without them is answered without running the automaton. litRare is the
  // offset in lit of the byte searched for first, litPair that of a second
  // byte checked with it before the whole run is compared (litRare again
  // when lit has one byte); litOnly says the pattern is that text alone, so
  // finding it is the answer.
  vector<unsigned char> lit;
  unsigned litRare = 0;
  unsigned litPair = 0;
  bool litOnly = false;
  // Bytes that every match ends with at the end of the input (a pattern
  // ending in "$"; empty: none found): an input not ending with them is
  // answered at once.
  vector<unsigned char> tail;
};

// Reads one symbol at cur; the position after it, or null (setting *err
// when it has a message) when there is none.
typedef function_ref<const char*(const char* cur, const char* end, unsigned* sym, const char** err,
                                 const char** errpos)>
    NreReader;
typedef function_ref<void(unsigned lo, unsigned hi)> NreAdd;
// Adds the ranges of the class named [name, nameEnd); null ends the compile.
typedef function_ref<const char*(const char* name, const char* nameEnd, NreAdd add, const char** err,
                                 const char** errpos)>
    NreClasses;

// Compiles [begin, end); null (or false) with *err and *errpos set when they
// are given. An empty pattern fails without a message.
Nre* nreMake(const char* begin, const char* end, NreReader reader, NreClasses classes, const char** err = nullptr,
             const char** errpos = nullptr);
bool nreMake(Nre* out, const char* begin, const char* end, NreReader reader, NreClasses classes,
             const char** err = nullptr, const char** errpos = nullptr);

// Whether [first, last) contains a match (inverted for "!"); a null Nre
// matches everything.
bool nreMatch(const Nre* nre, const unsigned* first, const unsigned* last);
// The same over bytes, each byte (0-255) one symbol: text need not be
// widened to 32-bit symbols first.
bool nreMatchBytes(const Nre* nre, const char* first, const char* last);
// Widens the bytes [first, last) into symbols at out, one a byte (0-255),
// for callers of nreMatch holding byte text.
void nreWiden(const char* first, const char* last, unsigned* out);
// Set to keep to the 16-byte vector paths even on CPUs with AVX-512 (for
// tests, which check that both give the same answers).
extern bool nreNoAvx512;
// The same in pieces. nreMatchSome is true once the answer is known; a null
// Nre answers false.
void nreMatchInit(const Nre* nre, NreStates* st);
bool nreMatchSome(const Nre* nre, NreStates* st, const unsigned* syms, unsigned n);
bool nreMatchFinish(const Nre* nre, NreStates* st);
NreStates nreMatchStep(const Nre* nre, NreStates st, unsigned sym);
NreStates nreNext(const Nre* nre, NreStates st);

struct NreCtx {
  const Nre* nre = nullptr;
  bool done = false;
  bool res = false;
  NreStates st = 0;

  explicit NreCtx(const Nre* n = nullptr) : nre(n) {}
  void init();
  void step(unsigned sym);
  bool result();
};

struct LoRxStates {
  NreStates st;
};
struct LoChar {
  unsigned sym;
};
ostream& operator<<(ostream& os, LoRxStates s);
ostream& operator<<(ostream& os, LoChar c);
ostream& operator<<(ostream& os, const NreSet& s);
ostream& operator<<(ostream& os, const Nre& n);
