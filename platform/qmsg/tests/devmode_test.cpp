// The device-mode value and message, the feature table, packages and board
// data read from the runtime root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/qmsg/boarddata.h"
#include "platform/qmsg/devmode.h"
#include "platform/qmsg/feature_info.h"
#include "platform/qmsg/lsdir.h"
#include "platform/qmsg/nice_hexdump.h"
#include "platform/qmsg/packages.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace {

// Checks the readers and writers of small configuration files, together with a few helpers for
// text and directories. The fixture points OMBRELIX_ROOT at a fresh temporary directory, so a test
// first sees its files missing, then writes them with put and reads them back through the code
// under test. Later puts replace a file within the same test, which also shows that the new
// content is picked up. Strings are converted to std::string for comparison and printing.
std::string std_(const string& s) { return std::string(s.data(), s.size()); }

class DevModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmsg-devmode-XXXXXX";
    // mkdtemp fills in the name in place, so the template must be a writable array. The
    // subdirectories are made here because put opens files but creates no directories.
    root = mkdtemp(tmpl);
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    mkdir((root + "/ram").c_str(), 0755);
    mkdir((root + "/zelu").c_str(), 0755);
    mkdir((root + "/zelu/etc").c_str(), 0755);
  }
  void TearDown() override {
    unsetenv("OMBRELIX_ROOT");
    // Set by the CPUID test; cleared here so it does not leak into later tests in the same
    // process.
    unsetenv("ZL_CPUID_HYPERVISOR");
    (void)!system(("rm -rf " + root).c_str());
  }
  void put(const std::string& rel, const std::string& text) {
    std::ofstream f(root + rel, std::ios::binary);
    f << text;
  }
  std::string root;
};

TEST_F(DevModeTest, MissingFileMeansEverySwitchOn) {
  zl::OMXMode m = zl::omxMode();
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[1], 0);
  for (unsigned i = 2; i <= 18; ++i) EXPECT_EQ(m[i], 1) << i;
  EXPECT_EQ(m[19], 255);
  // Switch n lives in byte n - 10, so switches 12 to 28 are the bytes 2 to 18 checked above.
  for (unsigned n = 12; n <= 28; ++n) EXPECT_TRUE(m.switchOn(n)) << n;
  for (unsigned f = 0; f < 96; ++f) EXPECT_FALSE(m.hasFeature(f)) << f;
}

TEST_F(DevModeTest, ShortFileKeepsTheDefaultsBeyondItsEnd) {
  // A 20-byte record, as older writers left it: bytes 1, 5 and 13 are what
  // the proxy, the downloader and the cache read.
  std::string old(20, '\1');
  old[1] = 1;
  old[5] = 0;
  old[13] = 0;
  old[19] = char(255);
  put("/ram/omxmode", old);
  zl::OMXMode m = zl::omxMode();
  EXPECT_EQ(m[1], 1);
  EXPECT_EQ(m[5], 0);
  EXPECT_EQ(m[13], 0);
  // Switches 15 and 23 are bytes 5 and 13, cleared above. The start count and byte 30 lie past the
  // 20 bytes written and read as 0.
  EXPECT_FALSE(m.switchOn(15));
  EXPECT_FALSE(m.switchOn(23));
  EXPECT_TRUE(m.switchOn(12));
  EXPECT_EQ(m.startCount, 0u);
  EXPECT_EQ(m[30], 0);
}

TEST_F(DevModeTest, SavedValueReadsBackByteForByte) {
  zl::OMXMode m = zl::OMXMode::zero();
  m.flagged = 1;
  m.setSwitch(12, true);
  m.setSwitch(28, true);
  m.softReboot = 1;
  m.startCount = 0x0102030405060708ull;
  m.setFeature(0, true);
  m.setFeature(33, true);
  m.setFeature(95, true);
  ASSERT_TRUE(m.save());
  std::ifstream f(root + "/ram/omxmode", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(raw.size(), 64u);
  // Feature f is bit f % 8 of byte 52 + f / 8. Feature 33 is bit 1 of byte 56, giving 2, and
  // feature 95 is bit 7 of byte 63, giving 0x80. The start count fills bytes 24 to 31.
  const unsigned char want[64] = {
      1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255, 1, 0, 0, 0,
      8, 7, 6, 5, 4, 3, 2, 1,  // start count, little-endian
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x80};  // features 0, 33, 95
  // The cast matters where char is signed: 255 and 0x80 would otherwise compare as negative
  // numbers.
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ((unsigned char)raw[i], want[i]) << "byte " << i;
  zl::OMXMode back = zl::omxMode();
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(back[i], want[i]) << "byte " << i;
  EXPECT_TRUE(back.hasFeature(33));
  EXPECT_FALSE(back.hasFeature(32));
  // The features end at 95, so 96 is the first id out of range and must read as off.
  EXPECT_FALSE(back.hasFeature(96));
  struct stat st;
  ASSERT_EQ(stat((root + "/ram/omxmode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DevModeTest, MessageStoreRoundTripAndFlag) {
  // Starts true so that the false below shows loadMsg wrote it.
  bool flag = true;
  zl::message none = zl::OMXMode::loadMsg(&flag);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(flag);
  zl::message cur;
  cur.set(zl::u32_id(10), 1u);
  zl::message m;
  m.set(zl::message_id(1), cur);
  m.set(zl::bool_id(3), true);
  ASSERT_TRUE(zl::OMXMode::saveMsg(m));
  zl::message got = zl::OMXMode::loadMsg(&flag);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(got == m);
  // A damaged store asks for a save again.
  put("/zelu/store/omxmode", "ZLST\1\0\0\0garbage");
  got = zl::OMXMode::loadMsg(&flag);
  EXPECT_FALSE(flag);
}

TEST_F(DevModeTest, FeatureTableLines) {
  struct Case {
    const char* text;
    const char* want;  // "id/flag/name;" per record kept
  };
  // Comments, blank lines and a trailing carriage return are tolerated. Id 96 and flag 2 are
  // refused, and the refused line for id 5 does not block the later one, whose missing name
  // becomes empty. For a repeated id the first record wins. A fourth field, a non-numeric id or a
  // negative id drops the line.
  const Case cases[] = {
      {"0 0 base\n6 1 wireless\n", "0/0/base;6/1/wireless;"},
      {"# comment\n\n  7 1 ups  \r\n", "7/1/ups;"},
      {"96 1 x\n5 2 y\n5 1\n", "5/1/;"},
      {"3 1 a\n3 0 b\n", "3/1/a;"},
      {"x 1 a\n4 1 a b\n-1 0 c\n", ""},
  };
  for (const Case& c : cases) {
    vector<zl::feature_info> v = zl::feature_info::parse(c.text, unsigned(strlen(c.text)));
    std::string got;
    for (const zl::feature_info& f : v)
      got += std::to_string(f.id) + "/" + std::to_string(f.package) + "/" + std_(f.name) + ";";
    EXPECT_EQ(got, c.want) << c.text;
  }
  put("/zelu/etc/features", "0 0 base\n48 0 antenna\n6 1 wireless\n");
  std::string order;
  // Records come in file order, not by id: 48 precedes 6, so stopping at 48 means 6 is never
  // visited.
  zl::feature_info::each([&](const zl::feature_info& f) {
    order += std::to_string(f.id) + ",";
    return f.id == 48 ? LOOP_STOP : LOOP_CONTINUE;
  });
  EXPECT_EQ(order, "0,48,");
  EXPECT_EQ(std_(zl::feature_info::feature(6).name), "wireless");
  // An id not in the table gives a record whose id is 0xffffffff.
  EXPECT_EQ(zl::feature_info::feature(7).id, 0xffffffffu);
}

TEST_F(DevModeTest, PackagesAndBoardData) {
  EXPECT_FALSE(zl::hasPackage("wireless"));
  EXPECT_FALSE(zl::hasOptionPackage());
  put("/zelu/etc/packages", "system 7.1\nwireless\n# ups\n  option\n");
  EXPECT_TRUE(zl::hasPackage("wireless"));
  EXPECT_TRUE(zl::hasPackage("system"));
  EXPECT_FALSE(zl::hasPackage("ups"));
  // Names match whole: "wire" is a prefix of a listed package and must not count.
  EXPECT_FALSE(zl::hasPackage("wire"));
  EXPECT_FALSE(zl::hasPackage(""));
  EXPECT_TRUE(zl::hasOptionPackage());

  EXPECT_EQ(std_(getDefconfParam("ModemSIMSlots")), "");
  put("/zelu/etc/defconf", "ExternalAntennaSwitch=2\nModemSIMSlots=1,a/b,usb/x;rest\nEmpty=\nExternalAntennaSwitch=0\n");
  // The key occurs twice with different values; the first, 2, wins over the later 0.
  EXPECT_EQ(std_(getDefconfParam("ExternalAntennaSwitch")), "2");
  EXPECT_EQ(std_(getDefconfParam("ModemSIMSlots")), "1,a/b,usb/x;rest");
  EXPECT_EQ(std_(getDefconfParam("Empty")), "");
  // A prefix of a key is not a match. An unknown key and a key with an empty value both give an
  // empty string.
  EXPECT_EQ(std_(getDefconfParam("External")), "");

  EXPECT_EQ(getHwOptions(), 0u);
  put("/zelu/etc/hwoptions", "0x10008\n");
  // Hexadecimal with 0x and plain decimal are both accepted, with or without a line end.
  EXPECT_EQ(getHwOptions(), 0x10008u);
  put("/zelu/etc/hwoptions", "32768");
  EXPECT_EQ(getHwOptions(), 32768u);

  EXPECT_EQ(std_(getBoardName()), "");
  put("/zelu/etc/board", "rb-x86\nmore\n");
  EXPECT_EQ(std_(getBoardName()), "rb-x86");
  put("/zelu/etc/bootenv", "board=qemu-64\nboard_name=pz-3011\n");
  EXPECT_EQ(std_(getEnvBoardName()), "pz-3011");
  bool present = false;
  // "board" is also the start of "board_name", so the key must be compared up to the equals sign.
  // The flag tells a missing key from an empty value, and the AUTOLOG lookup must set it back to
  // false.
  EXPECT_EQ(std_(zl::getBootEnv("board", &present)), "qemu-64");
  EXPECT_TRUE(present);
  zl::getBootEnv("AUTOLOG", &present);
  EXPECT_FALSE(present);
}

TEST_F(DevModeTest, CpuidProbeOverride) {
  setenv("ZL_CPUID_HYPERVISOR", "0", 1);
  EXPECT_FALSE(zl::cpuHypervisor());
  // The second value must take effect in the same process, so the override cannot be cached from
  // the first call.
  setenv("ZL_CPUID_HYPERVISOR", "1", 1);
  EXPECT_TRUE(zl::cpuHypervisor());
}

TEST(NiceHexDump, Rows) {
  EXPECT_EQ(std_(zl::niceHexDump("", 0)), "");
  EXPECT_EQ(std_(zl::niceHexDump("AB\n", 3)),
            "0000: 41 42 0a                                          AB.");
  std::string b(17, 'x');
  // Byte 17 opens a second row at offset 0x10. 0x7f is not printable and shows as a dot, and the
  // short row is padded so its text column lines up.
  b[16] = '\x7f';
  EXPECT_EQ(std_(zl::niceHexDump(b.data(), 17)),
            "0000: 78 78 78 78 78 78 78 78  78 78 78 78 78 78 78 78  xxxxxxxxxxxxxxxx\n"
            "0010: 7f                                                .");
}

TEST_F(DevModeTest, LsdirSortsAndGivesPaths) {
  std::string d = root + "/dir";
  mkdir(d.c_str(), 0755);
  put("/dir/poe2", "");
  put("/dir/eeprom", "");
  mkdir((d + "/b").c_str(), 0755);
  vector<string> v = zl::lsdir(string(d.c_str()));
  std::string got;
  // The entries are full paths; cutting off the directory removes the random part of the name.
  // They were created as poe2, eeprom, b, so the expected order comes from sorting, with the
  // subdirectory listed among the files.
  for (const string& s : v) got += std_(s).substr(d.size()) + ";";
  EXPECT_EQ(got, "/b;/eeprom;/poe2;");
  EXPECT_TRUE(zl::lsdir(string((d + "/none").c_str())).empty());
}

}  // namespace
