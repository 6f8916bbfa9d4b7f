// Screenshots and the start-up logo: the screenshot opens in ImageMagick and
// PIL with the frame's pixels; logos made by ImageMagick load, and logos whose
// headers do not fit are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/qmsg/util.h"
#include "services/lcd/bitmap.h"
#include "services/lcd/frame.h"
#include "services/lcd/tests/lcd_test_util.h"

using lcdtest::run;
using lcdtest::TempDir;

namespace {

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// string rather than an error, so the callers compare the size or the content before they rely on
// it.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A frame with a pattern that tells columns, rows and channels apart.
std::vector<unsigned char> patternFrame() {
  // The buffer is ordered by column: pixel (x, y) starts at byte (x * 128 + y) * 3, so (1, 0)
  // starts at byte 384. The last pixel (159, 127) ends at byte 61439.
  std::vector<unsigned char> f(lcd::kFrameBytes);
  for (int x = 0; x < 160; ++x)
    for (int y = 0; y < 128; ++y) {
      unsigned char* p = f.data() + (x * 128 + y) * 3;
      p[0] = static_cast<unsigned char>(x);
      p[1] = static_cast<unsigned char>(y * 2);
      // The sum reaches 159 + 127 = 286 and has to wrap to 8 bits, here 30. The Python check below
      // applies the same mask, while y * 2 stops at 254 and fits as it is.
      p[2] = static_cast<unsigned char>((x + y) & 0xff);
    }
  return f;
}

// Each test gets its own temporary root, and OMBRELIX_ROOT has to name it before writeScreenshot
// runs, since the tests expect the files under flash/rw/disk of that root.
class Screenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("OMBRELIX_ROOT", root.path().c_str(), 1);
    disk = root / "flash/rw/disk";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
    // directory.
    ASSERT_EQ(system(("mkdir -p '" + disk + "'").c_str()), 0);
  }
  // The environment belongs to the whole process, so a variable left set would reach the tests
  // that run later.
  void TearDown() override { unsetenv("OMBRELIX_ROOT"); }
  TempDir root;
  std::string disk;
};

}  // namespace

TEST_F(Screenshot, FileHoldsTheFrameAndOpensInImageMagickAndPil) {
  std::vector<unsigned char> frame = patternFrame();
  string path;
  int err = 0;
  ASSERT_EQ(lcd::writeScreenshot("shot.bmp", frame.data(), path, err), lcd::ShotResult::Ok);
  EXPECT_EQ(std::string(path.c_str()), disk + "/shot.bmp");
  std::string bytes = slurp(disk + "/shot.bmp");
  // 54 bytes of headers plus 128 rows of 160 * 3 = 480 bytes make 61494. 480 is a multiple of
  // four, so the rows need no padding.
  ASSERT_EQ(bytes.size(), 61494u);
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  struct stat st;
  ASSERT_EQ(stat((disk + "/shot.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (lcdtest::haveProgram("identify")) {
    std::string id = run("identify -format '%m %w %h %z' '" + disk + "/shot.bmp' 2>&1");
    EXPECT_EQ(id, "BMP3 160 128 8") << id;
  }
  // PIL reads it back; its pixels are the frame's (rows top-down, RGB).
  std::string script =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
      "w, h = im.size\nbad = 0\n"
      "for x in range(w):\n  for y in range(h):\n"
      "    if im.getpixel((x, y)) != (x & 255, (2 * y) & 255, (x + y) & 255): bad += 1\n"
      "print(w, h, bad)\n";
  std::string py = root / "check.py";
  // The temporary stream closes at the end of this statement, which puts the script on disk before
  // Python is started.
  std::ofstream(py) << script;
  int rc = 0;
  std::string out = run(lcdtest::python() + " '" + py + "' '" + disk + "/shot.bmp' 2>&1", &rc);
  // The last number counts the pixels that differ. Since stderr is merged into the output, a
  // Python error also breaks the comparison and is printed with it.
  EXPECT_EQ(out, "160 128 0\n") << out;
}

TEST_F(Screenshot, RefusedNamesAndLinks) {
  std::vector<unsigned char> frame = patternFrame();
  string path;
  int err = 0;
  EXPECT_EQ(lcd::writeScreenshot("", frame.data(), path, err), lcd::ShotResult::BadName);
  EXPECT_EQ(lcd::writeScreenshot("../x.bmp", frame.data(), path, err), lcd::ShotResult::BadName);
  EXPECT_EQ(lcd::writeScreenshot("/etc/x.bmp", frame.data(), path, err), lcd::ShotResult::BadName);
  // A link inside the user files pointing out: the file behind it stays.
  std::string outside = root / "outside.txt";
  std::ofstream(outside) << "keep";
  ASSERT_EQ(symlink(outside.c_str(), (disk + "/link.bmp").c_str()), 0);
  lcd::ShotResult r = lcd::writeScreenshot("link.bmp", frame.data(), path, err);
  // Which refusal comes back is left open. What matters is that the target still reads "keep",
  // because opening it for writing with truncation would already have emptied it.
  EXPECT_NE(r, lcd::ShotResult::Ok);
  EXPECT_EQ(slurp(outside), "keep");
  // A missing directory: the open fails with its error.
  EXPECT_EQ(lcd::writeScreenshot("nodir/x.bmp", frame.data(), path, err), lcd::ShotResult::OpenFailed);
  EXPECT_EQ(err, ENOENT);
  // An existing file of another mode is truncated and narrowed to 0600.
  std::string old = disk + "/old.bmp";
  // The old content is longer than a screenshot, so the size check below would see 100000 bytes if
  // the file were overwritten without being truncated.
  std::ofstream(old) << std::string(100000, 'x');
  // The mode passed to open applies just to files it creates, so an existing 0644 file ends as
  // 0600 only if the writer changes the mode itself.
  chmod(old.c_str(), 0644);
  ASSERT_EQ(lcd::writeScreenshot("old.bmp", frame.data(), path, err), lcd::ShotResult::Ok);
  struct stat st;
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 61494);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

// Makes a logo with ImageMagick: columns left half red, right half blue,
// a green top row.
bool makeLogo(const std::string& path, int w, int h, const std::string& extra = "") {
  // The drawing order matters: the green row comes last and covers both halves. A picture one
  // pixel high is therefore entirely green. The BMP3 prefix and the truecolor type ask for the
  // 24-bit form that the loader takes.
  std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                    " xc:red -fill blue -draw 'rectangle " + std::to_string(w / 2) + ",0 " +
                    std::to_string(w) + "," + std::to_string(h) + "' -fill lime -draw 'rectangle 0,0 " +
                    std::to_string(w) + ",0' " + extra + " -type truecolor BMP3:'" + path + "' 2>&1";
  int rc = 0;
  run(cmd, &rc);
  return rc == 0;
}

// The logo is returned even when loading failed, so callers must look at ok before using its size
// or pixels.
lcd::Logo load(const std::string& path, bool* ok) {
  lcd::Logo l;
  *ok = lcd::loadLogo(path.c_str(), l);
  return l;
}

}  // namespace

TEST(Logo, ImageMagickLogosLoadAndCentre) {
  if (!lcdtest::haveProgram("convert")) GTEST_SKIP() << "no ImageMagick";
  TempDir d;
  struct Case {
    // 160x76 is accepted, while 161 columns or 77 rows are refused. The width 33 covers row
    // padding: 99 bytes of pixels are stored as 100.
    int w, h;
    bool ok;
  } cases[] = {{160, 76, true}, {33, 7, true}, {161, 10, false}, {10, 77, false}, {1, 1, true}};
  for (const Case& c : cases) {
    std::string p = d / ("logo" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".bmp");
    ASSERT_TRUE(makeLogo(p, c.w, c.h)) << p;
    bool ok = false;
    lcd::Logo l = load(p, &ok);
    EXPECT_EQ(ok, c.ok) << c.w << "x" << c.h;
    if (!ok || !c.ok) continue;
    ASSERT_EQ(l.width, c.w);
    ASSERT_EQ(l.height, c.h);
    std::vector<unsigned char> frame(lcd::kFrameBytes);
    lcd::composeLogo(frame.data(), l, 0xff000000);
    // The logo is centred on (80, 48), which is above the middle row of the frame. A 33x7 logo
    // gives left = 80 - 16 = 64 and top = 48 - 3 = 45.
    int left = 80 - c.w / 2, top = 48 - c.h / 2;
    auto px = [&](int x, int y) {
      const unsigned char* p = frame.data() + (x * 128 + y) * 3;
      return (p[0] << 16) | (p[1] << 8) | p[2];
    };
    EXPECT_EQ(px(left, top), 0x00ff00);  // the top row is green
    if (c.h > 1) {
      EXPECT_EQ(px(left, top + c.h - 1), c.w > 1 ? 0xff0000 : 0x00ff00);
      EXPECT_EQ(px(left + c.w - 1, top + c.h - 1), c.w > 1 ? 0x0000ff : 0x00ff00);
    }
    // A logo 160 wide starts at column 0, where left - 1 would index before the frame.
    if (left > 0) {
      EXPECT_EQ(px(left - 1, top), 0);
    }
    EXPECT_EQ(px(0, 127), 0);
  }
}

TEST(Logo, HeadersThatDoNotFitTheFileAreRefused) {
  if (!lcdtest::haveProgram("convert")) GTEST_SKIP() << "no ImageMagick";
  TempDir d;
  std::string good = d / "good.bmp";
  ASSERT_TRUE(makeLogo(good, 40, 20));
  std::string base = slurp(good);
  ASSERT_GT(base.size(), 54u);
  // BMP header fields are little-endian, so the low byte goes first whatever the byte order of the
  // host.
  auto put32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xff);
  };
  auto put16 = [](std::string& s, size_t at, uint16_t v) {
    s[at] = char(v & 0xff);
    s[at + 1] = char(v >> 8);
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Every case changes a fresh copy of the valid file, so a refusal comes from that one change.
  auto with = [&](const char* what, auto change) {
    std::string s = base;
    change(s);
    cases.push_back({what, s});
  };
  with("bad magic", [&](std::string& s) { s[0] = 'X'; });
  with("compressed", [&](std::string& s) { put32(s, 30, 1); });
  with("32-bit", [&](std::string& s) { put16(s, 28, 32); });
  // An offset this large also tests the bounds arithmetic, where adding a size to it could
  // overflow a signed 32-bit integer.
  with("offset past the end", [&](std::string& s) { put32(s, 10, 0x7fffffff); });
  with("offset inside the headers", [&](std::string& s) { put32(s, 10, 20); });
  with("image size beyond the file", [&](std::string& s) { put32(s, 34, uint32_t(s.size())); });
  // 40 pixels take 120 bytes a row without padding, so 20 rows need 2400 bytes and the field
  // claims 2399.
  with("image size short of the rows", [&](std::string& s) { put32(s, 34, 40 * 3 * 20 - 1); });
  with("file size field wrong", [&](std::string& s) { put32(s, 2, uint32_t(s.size() + 100)); });
  with("negative height", [&](std::string& s) { put32(s, 22, uint32_t(-20)); });
  with("zero width", [&](std::string& s) { put32(s, 18, 0); });
  with("truncated", [&](std::string& s) { s.resize(s.size() - 10); });
  // 30 bytes end inside the 54 bytes of headers, so the length has to be checked before the later
  // fields are read.
  with("headers only", [&](std::string& s) { s.resize(30); });
  // PIL writes RGBA pictures as 32-bit bitmaps.
  {
    std::string p = d / "rgba.bmp";
    std::string py = d / "rgba.py";
    std::ofstream(py) << "import sys\nfrom PIL import Image\n"
                         "Image.new('RGBA', (20, 10), (1, 2, 3, 128)).save(sys.argv[1])\n";
    int rc = 0;
    run(lcdtest::python() + " '" + py + "' '" + p + "'", &rc);
    // The case is added only if the script succeeded, so a machine without PIL still runs the
    // others.
    if (rc == 0) cases.push_back({"PIL RGBA", slurp(p)});
  }
  bool ok = false;
  load(good, &ok);
  // The unchanged file has to load first; otherwise the refusals below would prove nothing about
  // the changed fields.
  ASSERT_TRUE(ok);
  for (const Case& c : cases) {
    lcd::Logo l;
    EXPECT_FALSE(lcd::parseLogo(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), "x", l))
        << c.what;
  }
  lcd::Logo none;
  EXPECT_FALSE(lcd::loadLogo((d / "missing.bmp").c_str(), none));
}
