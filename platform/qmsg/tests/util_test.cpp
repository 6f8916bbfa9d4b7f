// Utility functions: text forms of bytes, formatting, clocks, files, ids,
// the recorded insmod and vrf sockets.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/qmsg/allocator.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace {

// Calls the helpers with fixed inputs and mostly compares exact results; clocks and system figures
// only get bounds. Tests that touch files work in a TempDir, and those that use fixed paths point
// OMBRELIX_ROOT at it and unset it at the end, since the environment is shared by the whole
// process. insmod and rmmod write their calls to logs under that root, which the tests read back,
// and lists placed there beforehand make chosen calls fail.
std::string std_(const string& s) { return std::string(s.data(), s.size()); }
vector<unsigned char> filled(unsigned n, unsigned char v) {
  vector<unsigned char> out;
  out.resize(n, v);
  return out;
}
// strlen ends the data at the first zero byte, so this is for text only.
vector<unsigned char> bytesOf(const char* text) {
  return vector<unsigned char>(text, text + strlen(text));
}

// Owns a fresh directory and deletes it with its contents when the test's scope ends, also when a
// failed ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qmsg-util-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
  std::string path;
};

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(std_(zl::base64Encode(bytesOf(v.first))), v.second);
    // Starts as the opposite of the expected result, so the decoder has to set it.
    bool ok = false;
    vector<unsigned char> back = zl::base64Decode(string(v.second), &ok);
    EXPECT_TRUE(ok) << v.second;
    EXPECT_EQ(std::string(back.begin(), back.end()), v.first);
  }
}

TEST(Base64Test, DecodeAcceptsWhitespaceAndMissingPadding) {
  // Whitespace may stand even between padding signs, and padding may be left out: the 6 characters
  // of "Zm9vYg" carry 36 bits, of which 32 make the four bytes of "foob".
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9vYg", "foob"}, {"Zm9vYmE", "fooba"}, {"Zm9v\r\nYmFy\n", "foobar"}, {" Zg = = ", "f"},
  };
  for (const auto& c : cases) {
    vector<unsigned char> out;
    EXPECT_TRUE(zl::base64Decode(string(c.first), out)) << c.first;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.second);
  }
}

TEST(Base64Test, DecodeRefusesMalformedText) {
  // One character left over carries 6 bits, too few for a byte, so "Z" and "Zm9vY" fail. Padding,
  // where given, must exactly fill the group of four and end the text. The '-' and '_' of the URL
  // alphabet are not taken, and 0x80 is negative where char is signed, which matters to a table
  // lookup.
  for (const char* bad : {"Z", "Zm9vY", "Zg=", "Zg===", "=Zg", "Zg==Zg==", "Zm9v!", "Zm-v", "Zm_v", "Zm9\x80"}) {
    bool ok = true;
    vector<unsigned char> out = zl::base64Decode(string(bad), &ok);
    EXPECT_FALSE(ok) << bad;
    // A failed decode hands out nothing, not even the groups that were read before the fault.
    EXPECT_TRUE(out.empty()) << bad;
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  vector<unsigned char> all;
  for (int i = 0; i < 256; ++i) all.push_back(uint8_t(255 - i));
  // The lengths are 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they go
  // through all three padding cases.
  for (unsigned len = 0; len <= all.size(); len += 37) {
    vector<unsigned char> part(all.begin(), all.begin() + len);
    vector<unsigned char> back;
    ASSERT_TRUE(zl::base64Decode(zl::base64Encode(part), back));
    EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.end()),
              std::vector<unsigned char>(part.begin(), part.end()));
  }
}

TEST(HexdumpTest, LowerCaseWithABreakEveryLine) {
  vector<unsigned char> digest;
  // The bytes run from 07 and 0f up to ff (31 * 8 + 7 = 255), so the small ones need their leading
  // zero.
  for (int i = 0; i < 32; ++i) digest.push_back(uint8_t(i * 8 + 7));
  string fp = zl::hexdump(digest, 32);
  EXPECT_EQ(fp.size(), 64u);  // a SHA-256 fingerprint
  EXPECT_EQ(std_(fp).substr(0, 8), "070f171f");
  EXPECT_EQ(std_(fp).find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(zl::hexdump(filled(10, 0xAB), 32).size(), 20u);  // a 10-byte password
  // The second argument is the number of bytes on a line. Breaks stand only between lines: five
  // bytes in twos give two breaks, and four bytes give one, with none at the end.
  EXPECT_EQ(std_(zl::hexdump(vector<unsigned char>{0xde, 0xad, 0xbe, 0xef, 0x01}, 2)), "dead\nbeef\n01");
  EXPECT_EQ(std_(zl::hexdump(filled(4, 0xff), 2)), "ffff\nffff");
  // A line length of 0 means no breaks at all.
  EXPECT_EQ(std_(zl::hexdump(filled(3, 0), 0)), "000000");
  EXPECT_TRUE(zl::hexdump(vector<unsigned char>(), 32).empty());
}

TEST(FormatTest, PrintfStyle) {
  EXPECT_EQ(std_(s("%s-%s(ttl:%u dis:%u dyn:%u): ", "A", "b", 1u, 2u, 3u)), "A-b(ttl:1 dis:2 dyn:3): ");
  // Long enough that formatting into a small fixed buffer would cut it.
  std::string longText(1000, 'x');
  EXPECT_EQ(std_(zl::str("<%s>", longText.c_str())), "<" + longText + ">");
  string acc("a");
  zl::appendf(acc, "%d", -5);
  EXPECT_EQ(std_(acc), "a-5");
}

TEST(SysinfoTest, ClocksAndFigures) {
  uint32_t j0 = zl::getJiffies();
  usleep(60 * 1000);
  uint32_t j1 = zl::getJiffies();
  // A jiffy is 10 ms, so 60 ms make about 6; 5 allows for where in a tick the reading falls, 50
  // for a busy machine. The unsigned difference stays right when the counter wraps.
  EXPECT_GE(j1 - j0, 5u);
  EXPECT_LE(j1 - j0, 50u);
  EXPECT_GT(zl::getUptime(), 0u);
  EXPECT_GE(zl::getCpuCount(), 1u);
  EXPECT_GT(zl::getFreeMemory(), 0u);
}

TEST(AllocatorTest, LowestFreeId) {
  zl::Allocator a(1, 4);
  EXPECT_EQ(a.alloc(), 1u);
  EXPECT_EQ(a.alloc(), 2u);
  // take claims one given id and fails if it is in use or outside 1 to 4. The next alloc gives 3,
  // and with 4 already taken the range is then used up.
  EXPECT_TRUE(a.take(4));
  EXPECT_FALSE(a.take(4));
  EXPECT_FALSE(a.take(5));
  EXPECT_FALSE(a.take(0));
  EXPECT_EQ(a.alloc(), 3u);
  EXPECT_EQ(a.alloc(), zl::Allocator::NONE);
  a.free(2);
  // Freeing an id twice, or one outside the range, changes nothing, so the count falls from 4 to 3
  // only once.
  a.free(2);
  a.free(99);
  EXPECT_FALSE(a.used(2));
  EXPECT_EQ(a.count(), 3u);
  EXPECT_EQ(a.alloc(), 2u);
  a.free(1);
  a.free(3);
  EXPECT_EQ(a.alloc(), 1u);
  EXPECT_EQ(a.alloc(), 3u);

  // This range ends just below the largest 32-bit number, where counting past the last id comes
  // close to wrapping; it must still end in NONE.
  zl::Allocator top(0xfffffffd, 0xfffffffe);
  EXPECT_EQ(top.alloc(), 0xfffffffdu);
  EXPECT_EQ(top.alloc(), 0xfffffffeu);
  EXPECT_EQ(top.alloc(), zl::Allocator::NONE);

  zl::Allocator many(1, 10000);
  for (uint32_t i = 1; i <= 10000; ++i) ASSERT_EQ(many.alloc(), i);
  EXPECT_EQ(many.alloc(), zl::Allocator::NONE);
  // A single gap in a full range has to be found again.
  many.free(5000);
  EXPECT_EQ(many.alloc(), 5000u);
}

TEST(FilesTest, WriteReplacesAtomicallyAndReadsBack) {
  TempDir dir;
  std::string path = dir.path + "/data";
  // A missing file reads as empty; there is no separate sign of failure.
  EXPECT_TRUE(zl::readFile(path.c_str()).empty());
  EXPECT_TRUE(zl::writeFile(string(path.c_str()), string("first version")));
  EXPECT_TRUE(zl::writeFile(path.c_str(), bytesOf("second")));
  vector<unsigned char> back = zl::readFile(path.c_str());
  EXPECT_EQ(std::string(back.begin(), back.end()), "second");
  // ls -A lists hidden names too, so a leftover would be counted whatever it is called.
  EXPECT_EQ(system(("test $(ls -A " + dir.path + " | wc -l) = 1").c_str()), 0) << "temporary file left";

  std::vector<unsigned char> big(100000);
  // The values include zeros, so the data must be carried by length, not as a C string.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  EXPECT_TRUE(zl::writeFile(path.c_str(), big.data(), unsigned(big.size())));
  back = zl::readFile(path.c_str());
  EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.end()), big);

  // Missing parent directories are not created; that is left to ensureParentDirs.
  EXPECT_FALSE(zl::writeFile((dir.path + "/missing/dir/file").c_str(), bytesOf("x")));
  EXPECT_TRUE(zl::readFile(dir.path.c_str()).empty());  // a directory
}

TEST(KmodTest, InsmodIsRecorded) {
  TempDir dir;
  setenv("OMBRELIX_ROOT", dir.path.c_str(), 1);
  EXPECT_EQ(insmod("misc/ulog.ko", ""), 0);
  EXPECT_EQ(insmod("net/sched/sch_agr.ko", "max=4"), 0);
  // An empty name fails and leaves no line in the log. The other lines are path, space and
  // arguments, so the space stays even when there are no arguments.
  EXPECT_EQ(insmod("", ""), -1);
  vector<unsigned char> log = zl::readFile(zl::rootPath("/ram/insmod.log"));
  EXPECT_EQ(std::string(log.begin(), log.end()), "misc/ulog.ko \nnet/sched/sch_agr.ko max=4\n");
  unsetenv("OMBRELIX_ROOT");
}

TEST(KmodTest, RmmodIsRecordedAndRefusalsFail) {
  TempDir dir;
  setenv("OMBRELIX_ROOT", dir.path.c_str(), 1);
  ASSERT_TRUE(zl::ensureParentDirs(zl::rootPath("/ram/insmod.refuse").c_str()));
  // The list holds one path per line, and the last newline may be missing. Whole lines are
  // compared, so "net/sched/proto_agr" and "misc/a.ko.old" pass although they resemble refused
  // names.
  ASSERT_TRUE(zl::writeFile(zl::rootPath("/ram/insmod.refuse"), string("net/sched/proto_agr.ko\n")));
  ASSERT_TRUE(zl::writeFile(zl::rootPath("/ram/rmmod.refuse"), string("misc/a.ko")));
  struct Case {
    bool load;
    const char* path;
    int rc;
  } cases[] = {
      {true, "net/sched/sch_agr.ko", 0},  {true, "net/sched/proto_agr.ko", -1},
      {true, "net/sched/proto_agr", 0},   {false, "misc/a.ko", -1},
      {false, "misc/a.ko.old", 0},        {false, "", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.load ? insmod(c.path, "") : rmmod(c.path), c.rc) << c.path;
  vector<unsigned char> log = zl::readFile(zl::rootPath("/ram/rmmod.log"));
  // A refused unload is logged as well; only the empty name is not.
  EXPECT_EQ(std::string(log.begin(), log.end()), "misc/a.ko\nmisc/a.ko.old\n");
  unsetenv("OMBRELIX_ROOT");
}

// With a module directory the load is real: these files are no modules, so
// the kernel refuses them (nothing is loaded into the machine running the
// test); the module guests load real ones. Paths leaving the directory are
// refused before the kernel is asked.
TEST(KmodTest, ModuleDirectoryLoadsForRealAndKeepsPathsInside) {
  TempDir dir;
  setenv("OMBRELIX_ROOT", dir.path.c_str(), 1);
  std::string mods = dir.path + "/modules";
  setenv("OMB_MODULE_DIR", mods.c_str(), 1);
  ASSERT_TRUE(zl::ensureParentDirs((mods + "/misc/junk.ko").c_str()));
  ASSERT_TRUE(zl::writeFile(string((mods + "/misc/junk.ko").c_str()), string("not an ELF file")));
  // This file exists, so the EINVAL below comes from the path check and not from a missing file.
  ASSERT_TRUE(zl::writeFile(string((dir.path + "/outside.ko").c_str()), string("x")));
  struct Case {
    const char* path;
    // More than one value is allowed because the answer depends on the machine: EPERM without the
    // right to load modules, ENOSYS in a kernel without module support, ENOEXEC once the contents
    // are looked at.
    std::vector<int> errnos;
  } cases[] = {
      {"misc/none.ko", {ENOENT}},
      {"misc/junk.ko", {ENOEXEC, EPERM, ENOSYS}},
      {"../outside.ko", {EINVAL}},
      {"misc/../../outside.ko", {EINVAL}},
      {"/etc/hostname", {EINVAL}},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(insmod(c.path, "a=1"), -1) << c.path;
    int err = errno;
    bool expected = false;
    for (int e : c.errnos) expected = expected || e == err;
    EXPECT_TRUE(expected) << c.path << ": errno " << err;
  }
  vector<unsigned char> log = zl::readFile(zl::rootPath("/ram/insmod.log"));
  // The call is logged even though the kernel refused the module.
  EXPECT_NE(std::string(log.begin(), log.end()).find("misc/junk.ko a=1\n"), std::string::npos);
  unsetenv("OMB_MODULE_DIR");
  EXPECT_EQ(insmod("misc/none.ko", ""), 0) << "without the directory the call is only recorded";
  unsetenv("OMBRELIX_ROOT");
}

TEST(FindFileTest, UnderTheRuntimeRoot) {
  TempDir dir;
  setenv("OMBRELIX_ROOT", dir.path.c_str(), 1);
  ASSERT_TRUE(zl::ensureParentDirs(zl::rootPath("/zelu/etc/logo").c_str()));
  ASSERT_TRUE(zl::writeFile(zl::rootPath("/zelu/etc/logo"), string("Belvanti box\n")));
  EXPECT_EQ(std::string(zl::findFile("/zelu/etc/logo", true).c_str()), dir.path + "/zelu/etc/logo");
  EXPECT_TRUE(zl::findFile("/zelu/etc/none", true).empty());
  EXPECT_TRUE(zl::findFile("/zelu/etc", true).empty()) << "a directory is no file";
  // With false the mapped path comes back even if nothing is there; with true only an existing
  // regular file counts, and anything else gives an empty string.
  EXPECT_EQ(std::string(zl::findFile("/zelu/etc/none", false).c_str()), dir.path + "/zelu/etc/none");
  unsetenv("OMBRELIX_ROOT");
}

TEST(OsVersionTest, ReleaseAndBuild) {
  string arch, build;
  string v = getOSVersion(arch, build);
  // The values depend on the machine, so only their presence can be checked.
  EXPECT_FALSE(v.empty());
  EXPECT_FALSE(arch.empty());
  EXPECT_FALSE(build.empty());
}

TEST(VrfTest, MainTableOnly) {
  int fd = vrf::socket(0, AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // Table 0 is the main one. Small, large and negative numbers alike fail with ENODEV, and errno
  // is cleared first so that an old value cannot pass for it.
  for (int table : {1, 1024, -2}) {
    errno = 0;
    EXPECT_EQ(vrf::socket(table, AF_INET, SOCK_DGRAM, 0), -1) << table;
    EXPECT_EQ(errno, ENODEV);
  }
}

}  // namespace
