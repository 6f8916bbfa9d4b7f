// The checked-in font tables are what the generator makes from the DejaVu
// faces, so a change of either shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "services/lcd/tests/lcd_test_util.h"

// Runs the generator into a temporary directory and compares its whole output with the checked-in
// file, skipping where the program or the face is absent.
TEST(FontTables, GeneratorReproducesTheCheckedInTables) {
  std::string gen = std::string(OMB_BUILD_DIR) + "/bin/lcd_fontgen";
  if (access(gen.c_str(), X_OK) != 0) GTEST_SKIP() << "lcd_fontgen not built (no FreeType)";
  if (access("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", R_OK) != 0) GTEST_SKIP() << "no DejaVu";
  lcdtest::TempDir d;
  int rc = 0;
  lcdtest::run("'" + gen + "' '" + (d / "t.cpp") + "'", &rc);
  ASSERT_EQ(rc, 0);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  std::string made = slurp(d / "t.cpp");
  std::string kept = slurp(std::string(OMB_SOURCE_DIR) + "/services/lcd/fonts/font_tables.cpp");
  // A file that cannot be opened reads as an empty string, so two failed reads would otherwise
  // compare equal.
  ASSERT_FALSE(made.empty());
  // Compared as a bool so that a mismatch prints the hint, not both files.
  EXPECT_TRUE(made == kept) << "regenerate with: lcd_fontgen services/lcd/fonts/font_tables.cpp";
}
