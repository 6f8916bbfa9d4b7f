// BitSheet against a vector<vector<bool>> model and its built-in check
// scripts; BitArray hashing and printing.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "core/sstream.h"
#include "util/bit_sheet.h"

namespace {

typedef std::vector<std::vector<bool>> Model;

std::string run(const char* script) {
  ostringstream os;
  runBitSheetScript(script, (unsigned)strlen(script), os);
  string s = os.str();
  return std::string(s.c_str(), s.size());
}

// In the second script i03 and I01 make three rows of one column, s101 sets row 1, column 0, D01
// doubles that column and I11 puts an empty one between the two, so the middle row reads X.X.
TEST(BitSheet, BuiltInScripts) {
  struct { const char* script; const char* want; } checks[] = {
      {"eErcg00g09g99g90", "E=R0C0....:BSH{ }:BSH{ }"},
      {"i03I01s101D01I11", ":BSH{ ... X.X ... }:BSH{ }"},
      {"I0Zi02Si02I0ZEs1Z1EsZ01Eg1ZgZ0s111Es0Y1X23",
       "===..!:BSH{ ...............................X .X.............................. }:BSH{ "
       "................................... ................................... }"},
      {"I03i03s111D12d12", ":BSH{ ..... .XXX. .XXX. .XXX. ..... }:BSH{ }"},
      {"i01I01s001D0Zs0Y0s0W0X0AIFA", ":BSH{ XXXXXXXXXXXXXXX..........XXXXXXX.X.X }:BSH{ }"},
  };
  for (auto& c : checks) EXPECT_EQ(run(c.script), c.want) << c.script;
  // "T" runs the same checks itself and prints nothing when they pass.
  EXPECT_EQ(run("i01T"), "");
  // The script ends at an unknown command or a missing argument.
  EXPECT_EQ(run("i01I01s00"), ":BSH{ . }:BSH{ }");
  EXPECT_EQ(run("i01I01?s001"), ":BSH{ . }:BSH{ }");
}

// A failed ASSERT returns only from this function, so the caller has to test HasFatalFailure
// before going on.
void expectModel(const BitSheet& s, const Model& m, unsigned cols, const std::string& what) {
  ASSERT_EQ(s.rows(), m.size()) << what;
  ASSERT_EQ(s.cols(), cols) << what;
  for (unsigned r = 0; r < m.size(); r++)
    for (unsigned c = 0; c < cols; c++) ASSERT_EQ(s.get(r, c), m[r][c]) << what << " at " << r << "," << c;
}

// The fixed seed repeats the same steps on each run. Operations 6 to 8 set bits, and so do the
// growing ones at their size limit, as they then fall to the last branch.
TEST(BitSheet, RandomAgainstModel) {
  std::mt19937 rng(17);
  for (int round = 0; round < 40; round++) {
    BitSheet s;
    Model m;
    // Kept beside the model, because a model without rows cannot tell its width.
    unsigned cols = 0;
    for (int step = 0; step < 300; step++) {
      unsigned op = rng() % 9, at = rng() % (std::max(cols, (unsigned)m.size()) + 3), n = rng() % 40;
      std::string what = std::to_string(step) + " op " + std::to_string(op) + " at " + std::to_string(at) +
                         " n " + std::to_string(n);
      if (op == 0 && m.size() < 100) {  // empty rows
        unsigned p = std::min<unsigned>(at, m.size());
        s.insertEmptyRows(at, n);
        // An insert past the end also fills the gap: at 5 with 3 rows and n 2 adds 2 + 2 rows, 7
        // in all.
        m.insert(m.begin() + p, n + (at - p), std::vector<bool>(cols));
      } else if (op == 1 && m.size() < 100) {  // duplicated rows
        // Unlike an insert, duplicating a row that does not exist appends just n empty rows and
        // fills no gap.
        if (at >= m.size())
          m.insert(m.end(), n, std::vector<bool>(cols));
        else
          m.insert(m.begin() + at, n, m[at]);
        s.dupRows(at, n);
      } else if (op == 2) {
        // Rows go only while the sheet has columns; without them removeRows changes nothing.
        if (at < m.size() && n && cols) m.erase(m.begin() + at, m.begin() + std::min<size_t>(m.size(), at + n));
        s.removeRows(at, n);
      } else if (op == 3 && cols < 300) {  // empty columns
        unsigned p = std::min(at, cols);
        s.insertEmptyCols(at, n);
        for (auto& row : m) row.insert(row.begin() + p, n + (at - p), false);
        cols += n + (at - p);
      } else if (op == 4 && cols < 300) {  // duplicated column groups
        unsigned width = 1 + rng() % 5, count = rng() % 8;
        s.dupCols(at, count, width);
        unsigned from = at + width, k = count * width;
        // A group reaching past the last column is not copied; the sheet only widens with clear
        // bits. With 4 columns, at 3, width 2 and count 3, from is 5 and k is 6, so 11 columns
        // result.
        if (from > cols) {
          for (auto& row : m) row.resize(from + k, false);
          cols = from + k;
        } else {
          for (auto& row : m) {
            row.insert(row.begin() + from, k, false);
            // Left to right matters: the second copy reads the first, which must be written by
            // then.
            for (unsigned c = from; c < from + k; c++) row[c] = row[c - width];
          }
          cols += k;
        }
      } else if (op == 5) {
        // Removing columns needs rows as well: a sheet with columns but no rows keeps its width.
        bool hasBits = cols && !m.empty();
        if (at < cols && n && hasBits) {
          unsigned k = std::min(n, cols - at);
          for (auto& row : m) row.erase(row.begin() + at, row.begin() + at + k);
          cols -= k;
        }
        s.removeCols(at, n);
      } else {
        for (int k = 0; k < 20 && !m.empty() && cols; k++) {
          unsigned r = rng() % m.size(), c = rng() % cols;
          bool v = rng() % 2;
          s.set(r, c, v);
          m[r][c] = v;
        }
      }
      expectModel(s, m, cols, what);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(BitSheet, EdgeCases) {
  BitSheet s;
  s.insertEmptyCols(0, 1);
  s.insertEmptyRows(0, 3);
  s.insertEmptyRows(5, 2);
  EXPECT_EQ(s.rows(), 7u);
  s.clear();
  s.insertEmptyRows(0, 1);
  s.insertEmptyCols(0, 1);
  s.set(0, 0, true);
  // One column plus 35 copies gives 36; a column left over from before clear would make it 37.
  s.dupCols(0, 35, 1);
  ASSERT_EQ(s.cols(), 36u);
  for (unsigned c = 0; c < 36; c++) EXPECT_TRUE(s.get(0, c)) << c;
  s.removeCols(0, 100);
  EXPECT_EQ(s.cols(), 0u);
  EXPECT_EQ(s.rows(), 1u);
  ostringstream os;
  os << s;
  EXPECT_EQ(std::string(os.str().c_str()), "BSH{  }");
}

TEST(BitArray, HashAndPrint) {
  BitArray a(64), b(128), small(8);
  a.set(3, true);
  b.set(3, true);
  a.set(40, true);
  b.set(40, true);
  EXPECT_EQ(a.hash(1), b.hash(1));  // differ only in trailing zero words
  b.set(100, true);
  EXPECT_NE(a.hash(1), b.hash(1));
  BitArray one(33);
  one.set(3, true);
  small.set(3, true);
  EXPECT_EQ(one.hash(5), small.hash(5));

  ostringstream os;
  os << small << " " << a;
  // Storage prints in whole 32-bit words, lowest byte first: bit 3 is the 08 in byte 0, and bit 40
  // is the 01 in byte 5.
  EXPECT_EQ(std::string(os.str().c_str()), "08000000 0800000000010000");
}

}  // namespace
