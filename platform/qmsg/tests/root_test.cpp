// The runtime root and the user-file area.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace {

// Checks how fixed paths move under OMBRELIX_ROOT and how user-given names are confined to the
// /flash/rw/disk area below it. The variable belongs to the whole process, so RootTest points it
// at a fresh directory before each test and unsets it afterwards, while the path table sets it row
// by row. std_ copies by data and size, so a zero byte inside a result would still show in a
// comparison.
std::string std_(const string& s) { return std::string(s.data(), s.size()); }

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/qmsg-root-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("OMBRELIX_ROOT");
    (void)!system(("rm -rf " + root).c_str());
  }
  std::string root;
};

TEST(RootPathTest, MapsFixedPathsUnderTheRoot) {
  struct Case {
    const char* env;  // null = unset
    const char* path;
    const char* want;
  };
  // An unset, empty or "/" root leaves the path as it is, a slash ending the root is not doubled,
  // and a relative name passes through unchanged.
  const Case cases[] = {
      {nullptr, "/ram/zlbus/19", "/ram/zlbus/19"},
      {"", "/zelu/store/x", "/zelu/store/x"},
      {"/", "/zelu/etc/lognames", "/zelu/etc/lognames"},
      {"/tmp/r", "/ram/logsocket", "/tmp/r/ram/logsocket"},
      {"/tmp/r/", "/flash/rw/disk", "/tmp/r/flash/rw/disk"},
      {"/tmp/r", "relative/name", "relative/name"},
      {"/tmp/r", "/", "/tmp/r/"},
  };
  for (const Case& c : cases) {
    if (c.env)
      setenv("OMBRELIX_ROOT", c.env, 1);
    else
      unsetenv("OMBRELIX_ROOT");
    EXPECT_EQ(std_(zl::rootPath(c.path)), c.want) << (c.env ? c.env : "(unset)") << " " << c.path;
    EXPECT_EQ(std_(zl::rootPath(string(c.path))), c.want);
  }
  unsetenv("OMBRELIX_ROOT");
}

TEST_F(RootTest, EnsureParentDirs) {
  string p = zl::rootPath("/ram/zlbus/deep/19");
  EXPECT_TRUE(zl::ensureParentDirs(p.c_str()));
  struct stat st;
  EXPECT_EQ(stat((root + "/ram/zlbus/deep").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(stat(p.c_str(), &st), 0);  // only the parents
  EXPECT_TRUE(zl::ensureParentDirs(p.c_str()));  // already there
  // A regular file stands where a directory is needed, so nothing can be created below it.
  ASSERT_EQ(system(("touch " + root + "/afile").c_str()), 0);
  EXPECT_FALSE(zl::ensureParentDirs((root + "/afile/x/y").c_str()));
}

TEST_F(RootTest, LookupUserFileRefusals) {
  // Refusal is an empty result. It meets absolute paths, even one spelling out the area, and names
  // that end at the area or above it: "a/.." is the area itself, "a/../../x" lies one level up.
  const char* refused[] = {"",         "/etc/passwd", "..",         "../x",       "a/../../x",
                           "a/..",     "./..",        "a/b/../../..", ".",        "./",
                           "//",       "/flash/rw/disk/x"};
  for (const char* name : refused) EXPECT_EQ(std_(lookupUserFile(name)), "") << name;
  // The explicit length 3 keeps the zero byte in the name; read as a C string it would pass for
  // plain "a".
  EXPECT_EQ(std_(lookupUserFile(string("a\0b", 3))), "");
  EXPECT_EQ(std_(lookupUserFile(static_cast<const char*>(nullptr))), "");
}

TEST_F(RootTest, LookupUserFileMapsIntoTheArea) {
  std::string area = root + "/flash/rw/disk";
  const std::pair<const char*, std::string> ok[] = {
      {"key.pem", area + "/key.pem"},
      {"certs/ca.crt", area + "/certs/ca.crt"},
      {"./certs//ca.crt/", area + "/certs/ca.crt"},
      {"a..b", area + "/a..b"},
      {"...", area + "/..."},
  };
  for (const auto& c : ok) EXPECT_EQ(std_(lookupUserFile(c.first)), c.second) << c.first;  // area missing
  ASSERT_EQ(system(("mkdir -p " + area + "/certs").c_str()), 0);
  // The answers stay the same once the area exists, and key.pem is still missing: a name is mapped
  // whether or not its file is there.
  for (const auto& c : ok) EXPECT_EQ(std_(lookupUserFile(c.first)), c.second) << c.first;
  EXPECT_EQ(std_(zl::userFileRoot()), area);
}

TEST_F(RootTest, LookupUserFileRefusesLinksOutOfTheArea) {
  std::string area = root + "/flash/rw/disk";
  ASSERT_EQ(system(("mkdir -p " + area + "/inner " + root + "/outside").c_str()), 0);
  ASSERT_EQ(symlink((root + "/outside").c_str(), (area + "/escape").c_str()), 0);
  ASSERT_EQ(symlink("inner", (area + "/alias").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (area + "/dangling").c_str()), 0);
  // A relative target counts from the link's own directory, so three steps up from inner land in
  // flash, above the area.
  ASSERT_EQ(symlink("../../../outside", (area + "/inner/up").c_str()), 0);

  EXPECT_EQ(std_(lookupUserFile("escape")), "");
  EXPECT_EQ(std_(lookupUserFile("escape/new-file")), "");
  EXPECT_EQ(std_(lookupUserFile("inner/up/x")), "");
  EXPECT_EQ(std_(lookupUserFile("dangling")), "");
  EXPECT_EQ(std_(lookupUserFile("dangling/x")), "");
  // Links are judged by where they lead, but the answer keeps the name as asked: alias leads to
  // inner and still comes back as alias.
  EXPECT_EQ(std_(lookupUserFile("alias/file")), area + "/alias/file");
  EXPECT_EQ(std_(lookupUserFile("inner/new/deeper")), area + "/inner/new/deeper");

  // The area itself reached through a link stays usable.
  ASSERT_EQ(system(("mv " + area + " " + root + "/flash/rw/real && ln -s real " + area).c_str()), 0);
  // Names now resolve below real instead of disk, so the check has to compare with the resolved
  // area, not its spelling.
  EXPECT_EQ(std_(lookupUserFile("inner/x")), area + "/inner/x");
  EXPECT_EQ(std_(lookupUserFile("escape")), "");
}

}  // namespace
