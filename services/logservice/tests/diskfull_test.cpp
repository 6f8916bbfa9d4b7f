// A disk action whose file system fills up, on a 64 KiB tmpfs in a mount
// namespace of the test's own (the service started by the test shares it).
#include "services/logservice/tests/service_helpers.h"

#include <sched.h>
#include <sys/mount.h>

namespace {

using lstest::waitFor;

class FullDisk : public lstest::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace";
    dir_ = root_ + "/flash/rw/disk";
    std::string cmd = "mkdir -p '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs";
    mounted_ = true;
  }
  void TearDown() override {
    stop();
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    ServiceFixture::TearDown();
  }

  // The texts of the file's lines ("Mon/DD/YYYY HH:MM:SS topics text"),
  // failing on a line that does not look like one.
  std::vector<std::string> texts(const std::string& path) {
    std::string all = lstest::readText(path);
    EXPECT_TRUE(all.empty() || all.back() == '\n') << "the file ends inside a line";
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
      EXPECT_TRUE(line.size() > 3 && line[3] == '/' && c != std::string::npos) << line;
      if (c == std::string::npos) continue;
      out.push_back(line.substr(c + 1));
    }
    return out;
  }

  std::string dir_;
  bool mounted_ = false;
};

TEST_F(FullDisk, LinesThatDoNotFitAreCutBackCountedAndSummedUpOnceWritingWorks) {
  start();
  zl::message d;
  d.set(zl::u32_id(2), 1u);
  d.set(zl::string_id(1), "full");
  d.set(zl::string_id(16), "full");
  d.set(zl::u32_id(5), 100000u);
  d.set(zl::u32_id(17), 1u);
  unsigned a = add(1, d);
  ASSERT_NE(a, 0xffffffffu) << zl::getError(last_).c_str();
  ASSERT_NE(add(2, rule({15}, a)), 0xffffffffu) << zl::getError(last_).c_str();

  // About 100 bytes per line on disk: 1200 lines do not fit in 64 KiB.
  const int total = 1200;
  std::vector<std::string> sent;
  for (int i = 0; i < total; ++i) sent.push_back("line " + std::to_string(i) + " " + std::string(60, 'x'));
  write({15}, sent);
  ASSERT_TRUE(waitFor([&] { return lines("full").size() == unsigned(total); })) << output();
  std::string file = dir_ + "/full.0.txt";
  std::vector<std::string> got = texts(file);
  ASSERT_LT(got.size(), unsigned(total));
  ASSERT_GT(got.size(), 0u);
  for (unsigned i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], sent[i]);
  EXPECT_NE(output().find("write failed"), std::string::npos);

  // Room again: the count of the lost lines goes first, then the new line.
  ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, "size=1m"), 0);
  write({15}, {"after"});
  ASSERT_TRUE(waitFor([&] { return lstest::readText(file).find("after") != std::string::npos; })) << output();
  std::vector<std::string> want(sent.begin(), sent.begin() + got.size());
  want.push_back("missed " + std::to_string(total - got.size()) + " messages while could not write log file");
  want.push_back("after");
  EXPECT_EQ(texts(file), want);
}

}  // namespace
