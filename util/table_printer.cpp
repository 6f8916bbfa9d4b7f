/*
 * Builds and prints tables from one flat text in which separator bytes end records, entries and
 * lines, and two-byte escapes set the style. Ptfw appends to that text, Ptfr is a view that cuts
 * it apart without copying, and Print lays it out. The first record describes the columns, the
 * later ones are rows. constructFormat must have filled the columns before anything is printed,
 * and the names it keeps point into the text, which therefore has to stay unchanged. Printing
 * holds back gaps in pending_ and hands the output to the sink piece by piece.
 */
#include "util/table_printer.h"

#include <algorithm>

namespace ptf {

namespace {

bool isSeparator(char c) { return c == kRecord || c == kEntry || c == kLine; }

const char kSpaces[] = "                ";  // 16

// The parts of v that end in sep.
vector<Ptfr> parts(Ptfr v, char sep) {
  vector<Ptfr> out;
  v.each(sep, [&out](unsigned, Ptfr part) {
    out.push_back(part);
    return LOOP_CONTINUE;
  });
  return out;
}

}  // namespace

// --- Ptfr ---------------------------------------------------------------------

unsigned Ptfr::width() const {
  unsigned w = 0;
  for (unsigned i = 0; i < n_; ++i) {
    if (p_[i] == kEscape) {
      ++i;
      continue;
    }
    if (!isSeparator(p_[i])) ++w;
  }
  return w;
}

unsigned Ptfr::each(char sep, function_ref<LoopCtrl(unsigned, Ptfr)> fn) const {
  unsigned index = 0, start = 0;
  for (unsigned i = 0; i < n_; ++i) {
    // This is a plain byte comparison that does not know escapes, so a style code must not equal a
    // separator. Text after the last separator is not delivered.
    if (p_[i] != sep) continue;
    Ptfr part(p_ + start, i - start);
    start = i + 1;
    ++index;
    if (fn(index - 1, part) != LOOP_CONTINUE) break;
  }
  return index;
}

// Gives the text after the last c: empty when c comes last, the whole view when c does not occur.
Ptfr Ptfr::tail(char c) const {
  if (n_ == 0 || p_[n_ - 1] == c) return Ptfr(p_ + n_, 0);
  for (unsigned i = n_; i-- > 0;)
    if (p_[i] == c) return Ptfr(p_ + i + 1, n_ - i - 1);
  return *this;
}

bool Ptfr::lineEachWord(unsigned line, function_ref<LoopCtrl(unsigned, Ptfr)> fn) const {
  bool more = false;
  each(kEntry, [&](unsigned column, Ptfr entry) {
    Ptfr word;
    unsigned lines = entry.each(kLine, [&](unsigned i, Ptfr l) {
      if (i == line) word = l;
      return LOOP_CONTINUE;
    });
    if (lines > line + 1) more = true;
    return fn(column, word);
  });
  return more;
}

// --- Ptfw ---------------------------------------------------------------------

void Ptfw::setStyle(unsigned char code) {
  if (code == style_) return;
  unsigned n = s_.size();
  // Two style changes with no text between them keep one pair, the second overwriting the code of
  // the first. A separator that follows an escape byte is not a code and must stay.
  if (n >= 2 && s_[n - 2] == kEscape && !isSeparator(s_[n - 1])) {
    s_[n - 1] = char(code);
  } else {
    s_.push_back(kEscape);
    s_.push_back(char(code));
  }
  style_ = code;
}

// Bytes outside 0x20 to 0x7E become visible text in the escaped style: a tab is written as t, byte
// 0x07 as 07. Only the style tells them from ordinary characters, so the previous one is restored
// right after.
void Ptfw::cook(char c) {
  unsigned char u = (unsigned char)c;
  if (u >= 0x20 && u <= 0x7E) {
    s_.push_back(c);
    return;
  }
  unsigned char before = style_;
  setStyle(ST_ESCAPED);
  switch (c) {
    case '\t': s_.push_back('t'); break;
    case '\n': s_.push_back('n'); break;
    case '\r': s_.push_back('r'); break;
    default: {
      static const char hex[] = "0123456789ABCDEF";
      s_.push_back(hex[u >> 4]);
      s_.push_back(hex[u & 15]);
    }
  }
  setStyle(before);
}

void Ptfw::cook(string_view text) {
  for (unsigned i = 0; i < text.size(); ++i) cook(text.data()[i]);
}

void Ptfw::separator(char c) {
  // Parts are cut out and printed one by one, so a style has to end with its part and not run into
  // the next.
  setStyle(ST_NORMAL);
  s_.push_back(c);
}

void Ptfw::endLine() { separator(kLine); }
void Ptfw::endEntry() { separator(kEntry); }
void Ptfw::endRecord() { separator(kRecord); }

void Ptfw::fmt(unsigned short flags, string_view name, string_view abbreviation) {
  // Low byte first, as constructFormat reads it back. Both bytes go in raw, so neither may equal a
  // separator.
  s_.push_back(char(flags & 0xff));
  s_.push_back(char(flags >> 8));
  separator(kLine);
  // An abbreviation without a name still writes the name's line, because the reader finds the
  // abbreviation by its position as the third line.
  if (!name.empty() || !abbreviation.empty()) {
    setStyle(ST_COLUMN);
    s_.append(name.data(), name.size());
    separator(kLine);
  }
  if (!abbreviation.empty()) {
    s_.append(abbreviation.data(), abbreviation.size());
    separator(kLine);
  }
  separator(kEntry);
}

// --- Print: the columns ------------------------------------------------------

vector<Ptfr> Print::entries(Ptfr row) const {
  vector<Ptfr> out = parts(row, kEntry);
  // A row may hold more entries than there are columns, for instance after trailing columns were
  // dropped. Cutting here lets callers index cols_ with an entry's number.
  if (out.size() > cols_.size()) out.resize(cols_.size());
  return out;
}

void Print::constructFormat() {
  cols_.clear();
  vector<Ptfr> records = parts(text_, kRecord);
  if (records.empty()) return;

  // 1. The format record.
  for (const Ptfr& entry : parts(records[0], kEntry)) {
    vector<Ptfr> lines = parts(entry, kLine);
    Fmt f;
    if (lines.empty() || lines[0].size() < 2) {
      f.flags = KIND_FLAG;
    } else {
      f.flags = (unsigned short)((unsigned char)lines[0].data()[0] | (unsigned char)lines[0].data()[1] << 8);
    }
    if (lines.size() > 1) f.name = lines[1];
    if (lines.size() > 2) f.abbreviation = lines[2];
    cols_.push_back(f);
  }
  for (unsigned i = 0; i < cols_.size(); ++i) {
    bool flag = cols_[i].kind() == KIND_FLAG;
    bool prevFlag = i > 0 && cols_[i - 1].kind() == KIND_FLAG;
    // Each of the two neighbours that is not a flag adds one space: two between plain columns, one
    // beside a flag, none between flags.
    cols_[i].gap = i == 0 ? 0 : (unsigned char)(unsigned(!flag) + unsigned(!prevFlag));
  }

  // 2. Widths and alignment from the rows.
  for (unsigned r = 1; r < records.size(); ++r) {
    vector<Ptfr> es = entries(records[r]);
    for (unsigned c = 0; c < es.size(); ++c) {
      es[c].each(kLine, [&](unsigned, Ptfr line) {
        Fmt& f = cols_[c];
        if (line.width() > f.width) f.width = line.width();
        for (unsigned i = 0; i < line.size(); ++i) {
          char ch = line.data()[i];
          if (ch == kEscape) {
            ++i;  // a style does not make a number text
            continue;
          }
          if (ch != ' ' && (ch < '0' || ch > '9')) f.align = 0;
        }
        return LOOP_CONTINUE;
      });
    }
  }

  // 3. No gaps at the start of the line.
  if (!cols_.empty()) cols_[0].gap = 0;
  bool leading = true;
  for (unsigned i = 1; i < cols_.size(); ++i) {
    Fmt& f = cols_[i];
    if (f.kind() == KIND_COMMENT) {
      f.gap = 0;
    } else if (leading) {
      f.gap = 0;
      if (f.width != 0) leading = false;
    } else if ((f.flags & F_GROUP) && cols_[i - 1].kind() == KIND_FLAG) {
      f.gap = 0;
    } else {
      break;
    }
  }

  // 4. Flag groups: the last column of a run holds the group's slot.
  for (unsigned i = 0; i < cols_.size();) {
    if (!(cols_[i].flags & F_GROUP)) {
      ++i;
      continue;
    }
    unsigned start = i;
    while (i < cols_.size() && (cols_[i].flags & F_GROUP)) ++i;
    // A column without F_GROUP that follows the run closes the group and belongs to it. Flags of
    // widths 1, 0 and 1 then share one slot of width 1.
    unsigned last = i < cols_.size() ? i : i - 1;
    unsigned width = 0, gap = 0;
    for (unsigned k = start; k <= last; ++k) {
      // Marked before the slot takes over the group's width; after that, a last flag that no row
      // sets could not be told from one in use.
      if (cols_[k].width == 0) cols_[k].flags |= F_NOT_LISTED;
      width = std::max(width, cols_[k].width);
      gap = std::max(gap, unsigned(cols_[k].gap));
    }
    cols_[last].width = width;
    cols_[last].gap = (unsigned char)gap;
    i = last + 1;
  }

  // 5. The line's width; trailing columns dropped to fit the limit.
  auto lineWidth = [this]() {
    unsigned long long sum = 0;
    for (const Fmt& f : cols_)
      if (f.kind() != KIND_COMMENT && !(f.flags & F_GROUP)) sum += f.width + f.gap;
    return sum;
  };
  unsigned long long sum = lineWidth();
  if (limit_ != kUnlimited) {
    // Only plain columns are given up, from the end; a last column of another kind stops the loop
    // even if the line is still too wide.
    while (sum > limit_ && !cols_.empty() && cols_.back().kind() == KIND_COLUMN) {
      cols_.pop_back();
      sum = lineWidth();
    }
  }

  // 6. Room left: columns widened to their names, smallest extra first.
  if (limit_ == kUnlimited || sum < limit_) {
    struct Wider {
      unsigned extra, index;
    };
    vector<Wider> wider;
    for (unsigned i = 0; i < cols_.size(); ++i) {
      const Fmt& f = cols_[i];
      unsigned nameWidth = f.name.width();
      if (f.kind() == KIND_COLUMN && f.width != 0 && nameWidth > f.width) wider.push_back({nameWidth - f.width, i});
    }
    // By extra, then by column (an insertion sort: a few columns, and no
    // temporary buffer from the C++ runtime).
    for (unsigned i = 1; i < wider.size(); ++i) {
      Wider w = wider[i];
      unsigned j = i;
      for (; j > 0 && (wider[j - 1].extra > w.extra || (wider[j - 1].extra == w.extra && wider[j - 1].index > w.index));
           --j)
        wider[j] = wider[j - 1];
      wider[j] = w;
    }
    for (const Wider& w : wider) {
      // The extras ascend, so the first that does not fit ends the search: limit 40, sum 35 and
      // extras 2, 3, 4 give 37, then 40, then stop. Without a limit, extras of up to 4 are
      // granted.
      if (limit_ == kUnlimited ? w.extra > 4 : sum + w.extra > limit_) break;
      sum += w.extra;
      cols_[w.index].width += w.extra;
    }
  }

  // 7. The lead-in's width.
  leadBody_ = leadGap_ = 0;
  unsigned gap = 0;
  for (const Fmt& f : cols_) {
    if (f.kind() != KIND_COMMENT) gap = std::max(gap, unsigned(f.gap));
    if (f.kind() == KIND_COLUMN) {
      leadGap_ = gap;
      break;
    }
    if (f.kind() != KIND_COMMENT && f.width != 0 && !(f.flags & F_GROUP)) {
      leadBody_ += gap + f.width;
      gap = 0;
    }
  }
}

// --- Print: output -------------------------------------------------------------

void Print::out(const char* text, unsigned len) {
  if (len) sink_(ctx_, text, len, false);
}

void Print::st(StyleCode code) {
  char pair[2] = {kEscape, char(code)};
  out(pair, 2);
}

void Print::padd(unsigned n) {
  while (n > 0) {
    unsigned k = n < 16 ? n : 16;
    out(kSpaces, k);
    n -= k;
  }
}

// Called at the end of each printed line; a gap still pending is dropped so that it cannot indent
// the next one.
void Print::flush() {
  sink_(ctx_, nullptr, 0, true);
  pending_ = 0;
}

void Print::writePending() {
  padd(pending_);
  pending_ = 0;
}

void Print::add(Fmt& column, Ptfr value) {
  // Gaps merge into the largest instead of adding up: an empty column returns before writing, so
  // with gaps of 2 on it and on the next column only 2 spaces appear.
  pending_ = std::max(pending_, unsigned(column.gap));
  if (column.width == 0) return;
  writePending();
  unsigned w = value.width();
  if (w <= column.width) {
    unsigned missing = column.width - w;
    // Alignment 1 puts all padding in front, 2 centres (3 missing: 2 before, 1 after), and any
    // other value puts it behind.
    unsigned before = column.align == 1 ? missing : column.align == 2 ? (missing + 1) / 2 : 0;
    padd(before);
    out(value.data(), value.size());
    padd(missing - before);
    return;
  }
  // Cut after `width` shown characters; the style escapes all stay.
  string kept;
  const char* p = value.data();
  unsigned shown = 0;
  for (unsigned i = 0; i < value.size(); ++i) {
    if (p[i] == kEscape && i + 1 < value.size()) {
      kept.push_back(p[i]);
      kept.push_back(p[++i]);
    } else if (shown < column.width) {
      kept.push_back(p[i]);
      ++shown;
    }
  }
  out(kept.data(), kept.size());
}

void Print::print() {
  if (mode_ == BRIEF) {
    printFlags();
    printColumns();
    printHeader();
    printBrief();
  } else if (mode_ == TERSE) {
    printTerse();
  }
}

void Print::printFlags() {
  bool any = false;
  const Fmt* prev = nullptr;
  for (const Fmt& f : cols_) {
    if (f.kind() != KIND_FLAG || f.width == 0 || (f.flags & F_NOT_LISTED)) continue;
    if (!any) {
      st(ST_LEGEND);
      out("Flags: ");
    } else {
      // The column that closes a group has no F_GROUP, so the semicolon comes after it: a group A,
      // B, C and a single flag D, all listed, give "A, B, C; D".
      out(prev && (prev->flags & F_GROUP) ? ", " : "; ");
    }
    if (!f.abbreviation.empty()) {
      st(ST_FLAG_DESC);
      out(f.abbreviation.view());
      st(ST_NORMAL);
      out(" - ");
    }
    st(ST_FLAG);
    out(f.name.view());
    any = true;
    prev = &f;
  }
  if (any) flush();
}

void Print::printColumns() {
  st(ST_LEGEND);
  out("Columns: ");
  bool first = true;
  for (const Fmt& f : cols_) {
    if (f.kind() != KIND_COLUMN || f.width == 0) continue;
    if (!first) out(", ");
    out(f.name.view());
    first = false;
  }
  flush();
}

void Print::printHeader() {
  for (Fmt& f : cols_) {
    if (f.kind() == KIND_COMMENT || (f.flags & F_GROUP)) continue;
    // Flags get no heading, but their slot is still padded to keep the later columns in line.
    add(f, f.kind() == KIND_FLAG ? Ptfr() : f.name);
  }
  flush();
}

void Print::comments(Ptfr row) {
  vector<Ptfr> es = entries(row);
  for (unsigned c = 0; c < es.size(); ++c) {
    if (cols_[c].kind() != KIND_COMMENT) continue;
    es[c].each(kLine, [this](unsigned, Ptfr line) {
      out(";;; ");
      out(line.view());
      flush();
      return LOOP_CONTINUE;
    });
  }
}

void Print::leadIn(Ptfr row, unsigned line) {
  if (line > 0) {
    padd(leadBody_);
    pending_ = leadGap_;
    return;
  }
  vector<Ptfr> es = entries(row);
  auto firstLine = [&es](unsigned c) {
    Ptfr word;
    if (c < es.size()) {
      es[c].each(kLine, [&word](unsigned, Ptfr l) {
        word = l;
        return LOOP_STOP;
      });
    }
    return word;
  };
  Ptfr letter;
  for (unsigned c = 0; c < cols_.size(); ++c) {
    Fmt& f = cols_[c];
    if (f.kind() == KIND_COLUMN) break;
    if (f.kind() == KIND_LEAD_IN) {
      add(f, firstLine(c));
    } else if (f.kind() == KIND_FLAG) {
      Ptfr v = firstLine(c);
      // The first letter set in a group wins and is held until the slot column prints it; clearing
      // it there keeps it out of the next group.
      if (letter.empty() && !v.empty()) letter = v;
      if (f.flags & F_GROUP) continue;  // the group's slot is its last column
      add(f, letter);
      letter = Ptfr();
    }
  }
}

void Print::printBrief() {
  vector<Ptfr> records = parts(text_, kRecord);
  for (unsigned r = 1; r < records.size(); ++r) {
    Ptfr row = records[r];
    comments(row);
    for (unsigned line = 0;; ++line) {
      leadIn(row, line);
      bool more = row.lineEachWord(line, [&](unsigned c, Ptfr word) {
        // lineEachWord walks the raw row and not the result of entries(), so the index has to be
        // checked here.
        if (c < cols_.size() && cols_[c].kind() == KIND_COLUMN) add(cols_[c], word);
        return LOOP_CONTINUE;
      });
      flush();
      if (!more) break;
    }
  }
}

void Print::printTerse() {
  vector<Ptfr> records = parts(text_, kRecord);
  for (unsigned r = 1; r < records.size(); ++r) {
    Ptfr row = records[r];
    leadIn(row, 0);
    vector<Ptfr> es = entries(row);
    for (unsigned c = 0; c < es.size(); ++c) {
      const Fmt& f = cols_[c];
      if (f.kind() == KIND_LEAD_IN || f.kind() == KIND_FLAG) continue;
      es[c].each(kLine, [&](unsigned i, Ptfr line) {
        // The first line prints the name and value, further lines follow after commas: lines a and
        // b in column x give " x=a,b". An entry without lines prints nothing.
        if (i > 0) {
          out(",");
          out(line.view());
          return LOOP_CONTINUE;
        }
        out(" ");
        if (f.flags & F_TERSE_VALUE_ONLY) {
          out(line.view());
          return LOOP_CONTINUE;
        }
        if (f.kind() == KIND_COMMENT) out("comment");
        else out(f.name.view());
        if (!(f.flags & F_TERSE_NAME_ONLY)) {
          out("=");
          out(line.view());
        }
        return LOOP_CONTINUE;
      });
    }
    flush();
  }
}

}  // namespace ptf
