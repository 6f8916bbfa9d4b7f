// Console listings in two steps: a producer writes its rows into one string
// in the table text form (Ptfw), and the printer (Print) lays that text out
// for a terminal: a flags legend, a columns line, a header and aligned,
// padded and cut rows (brief mode), or one line of name=value pairs per row
// (terse mode).
//
// Table text: byte 29 ends a record, 30 a column entry inside a record, 31 a
// line inside an entry; every part ends with its separator. Byte 1 and the
// byte after it are a style escape. Record 0 describes the columns: per
// entry the 16-bit flags (two bytes, low first), the name and the
// abbreviation (a flag column's letter). Every later record is a row whose
// n-th entry is column n's value, one line per line of a multi-line value.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/string_view.h"
#include "core/vector.h"
#include "util/function_ref.h"
#include "util/loop_ctrl.h"

namespace ptf {

const char kRecord = 29;
const char kEntry = 30;
const char kLine = 31;
const char kEscape = 1;

enum StyleCode : unsigned char {
  ST_NORMAL = 0,
  ST_ESCAPED = 8,     // a character written as its escape
  ST_LEGEND = 36,     // "Flags: ", "Columns: "
  ST_FLAG = 37,       // a flag's letter
  ST_FLAG_DESC = 38,  // a flag's description
  ST_COLUMN = 39,     // a column's name
};

// Column flags.
enum : unsigned short {
  KIND_MASK = 7,
  KIND_LEAD_IN = 1,
  KIND_FLAG = 2,
  KIND_COLUMN = 3,
  KIND_COMMENT = 4,
  F_TERSE_VALUE_ONLY = 0x10,  // terse: the value without its name
  F_GROUP = 0x100,            // a flag column grouped with the next column
  F_TERSE_NAME_ONLY = 0x200,  // terse: the name without its value
  F_NOT_LISTED = 0x400,       // left out of the flags legend (set by the printer)
};

// A view into table text.
class Ptfr {
 public:
  Ptfr() {}
  Ptfr(const char* p, unsigned n) : p_(p), n_(n) {}
  Ptfr(string_view s) : p_(s.data()), n_(s.size()) {}

  const char* data() const { return p_; }
  unsigned size() const { return n_; }
  bool empty() const { return n_ == 0; }
  string_view view() const { return string_view(p_, n_); }
  // Bytes shown on a terminal: all but style escape pairs and separators.
  unsigned width() const;

  // Calls fn for each part that ends in sep, with its index, until fn says
  // stop; the number of parts visited.
  unsigned each(char sep, function_ref<LoopCtrl(unsigned index, Ptfr part)> fn) const;
  // The part after the last c; the whole view without a c; empty when the
  // view is empty or ends in c.
  Ptfr tail(char c) const;
  // For each column entry of a row, fn with the line-th line of the entry
  // (empty when it has fewer lines); true when an entry has a line after it.
  bool lineEachWord(unsigned line, function_ref<LoopCtrl(unsigned column, Ptfr word)> fn) const;

 private:
  const char* p_ = nullptr;
  unsigned n_ = 0;
};

// The writer of table text.
class Ptfw {
 public:
  const string& text() const { return s_; }
  unsigned char style() const { return style_; }

  // A value's character: printable ASCII as it is, anything else as its
  // escape in style 8 ("t", "n", "r" or two hexadecimal digits).
  void cook(char c);
  void cook(string_view text);
  // Switches the style; a style escape at the very end is replaced.
  void setStyle(unsigned char code);
  // One column of the format record.
  void fmt(unsigned short flags, string_view name, string_view abbreviation);
  // Separators, each after switching back to style 0.
  void endLine();
  void endEntry();
  void endRecord();

 private:
  void separator(char c);

  string s_;
  unsigned char style_ = ST_NORMAL;
};

struct Fmt {
  unsigned width = 0;  // 0: not shown
  unsigned short flags = 0;
  unsigned char align = 1;  // 0 left, 1 right, 2 centred
  unsigned char gap = 0;    // spaces before the column
  Ptfr name;
  Ptfr abbreviation;

  unsigned kind() const { return flags & KIND_MASK; }
};

// Receives the output: a text, its length, and whether a line ends (then
// text is null).
typedef void (*Sink)(void* ctx, const char* text, unsigned len, bool endOfLine);

class Print {
 public:
  enum Mode : unsigned { BRIEF = 0, TERSE = 4 };
  static const unsigned kUnlimited = 0xFFFFFFFFu;

  Print(Ptfr text, Sink sink, void* ctx, unsigned mode, unsigned lineLimit = kUnlimited)
      : text_(text), sink_(sink), ctx_(ctx), mode_(mode), limit_(lineLimit) {}

  // Builds the columns from the text; runs before print.
  void constructFormat();
  void print();

  void printFlags();
  void printColumns();
  void printHeader();
  void printBrief();
  void printTerse();
  void printDetail() {}
  void printJSON() {}

  void comments(Ptfr row);
  void leadIn(Ptfr row, unsigned line);
  void add(Fmt& column, Ptfr value);
  void padd(unsigned n);
  void st(StyleCode code);
  void flush();

  const vector<Fmt>& columns() const { return cols_; }
  unsigned leadInWidth() const { return leadBody_ + leadGap_; }

 private:
  void out(const char* text, unsigned len);
  void out(string_view s) { out(s.data(), s.size()); }
  void writePending();
  // The row's entries by column (up to the column count).
  vector<Ptfr> entries(Ptfr row) const;

  Ptfr text_;
  Sink sink_;
  void* ctx_;
  unsigned mode_;
  unsigned pending_ = 0;
  vector<Fmt> cols_;
  unsigned limit_;
  // The lead-in's width up to the first ordinary column, and the gap that
  // column then adds.
  unsigned leadBody_ = 0;
  unsigned leadGap_ = 0;
};

}  // namespace ptf
