#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/table_printer.h"

namespace {

using namespace ptf;

// The sink's view of the output: style escapes as "{code}", line ends as
// "\n".
void collect(void* ctx, const char* text, unsigned len, bool eol) {
  std::string& s = *static_cast<std::string*>(ctx);
  if (eol) {
    s += "\n";
    return;
  }
  for (unsigned i = 0; i < len; i++) {
    if (text[i] == kEscape && i + 1 < len) {
      s += "{" + std::to_string(unsigned((unsigned char)text[++i])) + "}";
    } else {
      s += text[i];
    }
  }
}

// Output without the style escapes.
std::string plain(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '{') {
      i = s.find('}', i);
      continue;
    }
    out += s[i];
  }
  return out;
}

struct Col {
  unsigned short flags;
  const char* name;
  const char* abbr;
};

// Table text: the format record, then one record per row, each cell's lines
// split at '|'.
std::string table(const std::vector<Col>& cols, const std::vector<std::vector<std::string>>& rows) {
  Ptfw w;
  for (const Col& c : cols) w.fmt(c.flags, c.name, c.abbr);
  w.endRecord();
  for (const auto& row : rows) {
    for (const std::string& cell : row) {
      size_t start = 0;
      if (!cell.empty()) {
        for (;;) {
          size_t bar = cell.find('|', start);
          std::string line = cell.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
          for (char ch : line) w.cook(ch);
          w.endLine();
          if (bar == std::string::npos) break;
          start = bar + 1;
        }
      }
      w.endEntry();
    }
    w.endRecord();
  }
  return std::string(w.text().data(), w.text().size());
}

std::string render(const std::string& text, unsigned mode, unsigned limit = Print::kUnlimited, Print* keep = nullptr) {
  std::string out;
  Print p(Ptfr(text.data(), unsigned(text.size())), collect, &out, mode, limit);
  p.constructFormat();
  p.print();
  if (keep) *keep = p;
  return out;
}

const unsigned short C = KIND_COLUMN, F = KIND_FLAG, L = KIND_LEAD_IN, K = KIND_COMMENT;

TEST(TablePrinter, WriterEscapesAndStyles) {
  Ptfw w;
  w.cook('a');
  w.cook('\x07');
  w.cook('\t');
  // The escape back to style 0 after "07" is the last thing written when the
  // tab switches to style 8 again: it is replaced, not followed.
  EXPECT_EQ(std::string(w.text().c_str(), w.text().size()), std::string("a\x01\x08" "07\x01\x08t\x01\x00", 10));
  // A style switch right after another replaces it.
  Ptfw v;
  v.setStyle(39);
  v.setStyle(36);
  v.setStyle(0);
  EXPECT_EQ(v.text().size(), 2u);
  v.cook('x');
  v.endLine();
  v.setStyle(36);
  EXPECT_EQ(std::string(v.text().c_str(), v.text().size()), std::string("\x01\x00x\x1f\x01\x24", 6));
}

TEST(TablePrinter, ViewParts) {
  std::string s = "a\x1f" "bb\x1f" "c";
  Ptfr r(s.data(), unsigned(s.size()));
  std::vector<std::string> seen;
  EXPECT_EQ(r.each(kLine, [&](unsigned, Ptfr p) {
    seen.push_back(std::string(p.data(), p.size()));
    return seen.size() == 1 ? LOOP_CONTINUE : LOOP_STOP;
  }), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bb"}));
  EXPECT_EQ(std::string(r.tail(kLine).data(), r.tail(kLine).size()), "c");
  EXPECT_TRUE(Ptfr(s.data(), 5).tail(kLine).empty()) << "ends in the separator";
  EXPECT_EQ(Ptfr("abc", 3).tail(kLine).size(), 3u);
  EXPECT_EQ(Ptfr("\x01\x27" "abc\x01\x00", 7).width(), 3u);
}

TEST(TablePrinter, AlignmentWidthsAndGaps) {
  // Digits only: right-aligned; one letter makes the column left-aligned.
  std::string t = table({{C, "N", ""}, {C, "NAME", ""}, {C, "V", ""}}, {{"1", "ab", "7"}, {"22", "c", "123"}});
  std::string out = plain(render(t, Print::BRIEF));
  EXPECT_EQ(out,
            "Columns: N, NAME, V\n"
            " NNAME    V\n"
            " 1ab      7\n"
            "22c     123\n");
}

TEST(TablePrinter, EscapesCountNoWidth) {
  std::string t = table({{C, "A", ""}, {C, "B", ""}}, {{"x", "a\x07" "b"}, {"y", "abcd"}});
  Print p(Ptfr(), collect, nullptr, 0);
  std::string out = render(t, Print::BRIEF, Print::kUnlimited, &p);
  // "a{8}07{0}b" shows as 4 characters: the column is as wide as "abcd".
  EXPECT_EQ(p.columns()[1].width, 4u);
  EXPECT_NE(out.find("xa{8}07{0}b\n"), std::string::npos) << out;
}

TEST(TablePrinter, LineLimitDropsTrailingColumnsAndNamesWiden) {
  std::vector<Col> cols = {{C, "A", ""}, {C, "B", ""}, {C, "C", ""}, {C, "D", ""}};
  std::string ten(10, 'x');
  std::string t = table(cols, {{ten, ten, "yyyy", "zzzz"}});
  Print p(Ptfr(), collect, nullptr, 0);
  // 10 + 10 + 2+4 + 2+4 = 32 > 20: D and C go.
  render(t, Print::BRIEF, 20, &p);
  EXPECT_EQ(p.columns().size(), 2u);

  // Unlimited: a name 3 wider than its column widens it, one 6 wider does
  // not and its header is cut.
  std::string u = table({{C, "NAMEXY", ""}, {C, "LONGERNAM", ""}}, {{"abc", "def"}});
  std::string out = plain(render(u, Print::BRIEF, Print::kUnlimited, &p));
  EXPECT_EQ(p.columns()[0].width, 6u);
  EXPECT_EQ(p.columns()[1].width, 3u);
  EXPECT_EQ(out, "Columns: NAMEXY, LONGERNAM\nNAMEXYLON\nabc   def\n");
}

TEST(TablePrinter, MultiLineValuesFlagGroupsAndComments) {
  std::vector<Col> cols = {{K, "comment", ""},         {F | F_GROUP, "disabled", "X"}, {F, "invalid", "I"},
                           {F, "dynamic", "D"},        {L, "#", ""},                  {C, "ADDRESS", ""},
                           {C, "INTERFACE", ""}};
  std::string t = table(cols, {{"uplink", "X", "", "D", "0", "10.0.0.1/24|10.0.0.2/24|10.0.0.3/24", "ether1"},
                               {"", "", "I", "", "1", "192.0.2.1/24", "ether2"}});
  std::string out = render(t, Print::BRIEF);
  EXPECT_EQ(out,
            "{36}Flags: {38}X{0} - {37}{39}disabled{0}, {38}I{0} - {37}{39}invalid{0}; {38}D{0} - {37}{39}dynamic{0}\n"
            "{36}Columns: {39}ADDRESS{0}, {39}INTERFACE{0}\n"
            "   {39}#{0}  {39}ADDRESS{0}       {39}INTERFACE{0}\n"
            ";;; uplink\n"
            "XD 0  10.0.0.1/24   ether1   \n"
            "      10.0.0.2/24            \n"
            "      10.0.0.3/24            \n"
            "I  1  192.0.2.1/24  ether2   \n");
}

TEST(TablePrinter, TerseRows) {
  std::vector<Col> cols = {{F, "disabled", "X"}, {L, "#", ""},         {C, "name", ""},
                           {C | F_TERSE_VALUE_ONLY, "v", ""}, {C | F_TERSE_NAME_ONLY, "dynamic", ""}, {K, "c", ""}};
  std::string t = table(cols, {{"X", "0", "a|b", "plain", "yes", "note"}});
  // The lead-in's first value after the flag has its gap cleared.
  EXPECT_EQ(plain(render(t, Print::TERSE)), "X0 name=a,b plain dynamic comment=note\n");
  // Modes other than brief and terse print nothing.
  EXPECT_EQ(render(t, 1), "");
}

}  // namespace
