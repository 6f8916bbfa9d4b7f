// The support file's section encoder, checked with the independent decoder
// dqv_decode.py (python3 zlib) and with zlib-flate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <string.h>

#include "tests/support/files.h"
#include "tests/support/shell.h"
#include "tools/bundlewright/armour.h"
#include "tools/bundlewright/section_writer.h"

namespace {

const std::string kDecoder = std::string(OMB_SOURCE_DIR) + "/tools/bundlewright/tests/dqv_decode.py";

using testsupport::readText;
using testsupport::shellOutput;

struct Decoded {
  std::string name;
  std::string content;
  bool cut = false;
  bool truncated = false;
};

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the generated name into its argument, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/bundle-enc-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir + "/diagout.dqv";
    mkdir((dir + "/out").c_str(), 0700);
  }
  void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }

  // O_TRUNC lets the tests that loop over cases reuse one path, each case starting from an empty
  // file.
  int openOut() { return open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

  // Decodes the file; status is the decoder's exit status.
  std::vector<Decoded> decode(int* status, const std::string& flags = "") {
    (void)!system(("rm -f " + dir + "/out/*").c_str());
    // The decoder prints one line per section and puts the contents into files under out/. That
    // directory is emptied first, so a content left by an earlier decode cannot be read as one of
    // this run.
    std::string lines = shellOutput("python3 " + kDecoder + " " + file + " --dir " + dir + "/out " + flags, status);
    std::vector<Decoded> v;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
      Decoded d;
      // The searched text is 9 characters long, so the name starts at n + 9 and runs to the next
      // quote. A section name with a quote in it would be cut short here.
      size_t n = line.find("\"name\": \"");
      size_t e = line.find('"', n + 9);
      d.name = line.substr(n + 9, e - n - 9);
      d.cut = line.find("\"cut\": true") != std::string::npos;
      d.truncated = line.find("\"truncated\": true") != std::string::npos;
      // Content files are numbered by position from 0, and v.size() is this section's position
      // only until the push_back below.
      d.content = readText(dir + "/out/" + std::to_string(v.size()));
      v.push_back(d);
    }
    return v;
  }

  std::string dir, file;
};

// The armour alone: one run per case, read back from the file.
TEST_F(EncoderTest, ArmourOfShortRuns) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::string b57(57, '\0');
  for (int i = 0; i < 57; ++i) b57[i] = char(i * 7);
  std::string b58 = b57 + "x";
  const Case cases[] = {
      {"abc", "hJ2Y\r\n"},
      {"ab", "hJG=\r\n"},
      {"a", "hB==\r\n"},
      {"", ""},
      // 57 bytes are 19 whole groups: one full line and a single CR LF.
      {b57, shellOutput("python3 " + kDecoder + " --encode-only " +
                [&] {
                  std::string h;
                  char t[3];
                  // Two hex digits and the terminating NUL fill t exactly; the comma keeps both
                  // steps in the loop body.
                  for (unsigned char c : b57) snprintf(t, sizeof t, "%02x", c), h += t;
                  return h;
                }())},
      {b58, ""},
  };
  for (const Case& c : cases) {
    int fd = openOut();
    ASSERT_GE(fd, 0);
    {
      bw::FileOut out(fd);
      bw::Armour a(out);
      ASSERT_TRUE(a.encode(c.in.data(), c.in.size()));
      ASSERT_TRUE(a.finish());
    }
    close(fd);
    std::string got = readText(file);
    if (c.in.size() == 57) {
      EXPECT_EQ(got.size(), 78u);
      EXPECT_EQ(got.substr(76), "\r\n");
    }
    // This case is checked by its layout and leaves before the comparison with want. 58 bytes are
    // 19 groups and one byte over: 76 characters, CR LF, two characters, "==" and CR LF, so the
    // padding starts at 76 + 2 + 2 = 80.
    if (c.in.size() == 58) {
      // A 77th character starts a second line, ended at the end of the run.
      EXPECT_EQ(got.size(), 76u + 2 + 4 + 2);
      EXPECT_EQ(got.substr(76, 2), "\r\n");
      EXPECT_EQ(got.substr(80), "==\r\n");
      continue;
    }
    EXPECT_EQ(got, c.want) << c.in.size();
  }
}

TEST_F(EncoderTest, SectionsRoundTripThroughTheDecoder) {
  // The fixed seed gives the same contents and the same append sizes on each run, so a failure can
  // be repeated.
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::string>> sections;
  sections.push_back({"oops", ""});
  // Sizes on both sides of the encoder's limits: the three-byte group, the 57 bytes of a full
  // line, STAGE_HIGH (3968 bytes stay staged until the end, 3969 start a compression) and the
  // 4096-byte buffers. 70000 passes through the buffers many times.
  for (size_t size : {1u, 2u, 3u, 56u, 57u, 58u, 3968u, 3969u, 4096u, 4097u, 70000u}) {
    std::string s(size, '\0');
    for (char& c : s) c = char(rng());
    sections.push_back({"random" + std::to_string(size), s});
  }
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "Dec/27/2026 20:41:0" + std::to_string(i % 10) + " system,info line " + std::to_string(i) + "\n";
  sections.push_back({"log", text});
  int fd = openOut();
  ASSERT_GE(fd, 0);
  {
    bw::SectionWriter w(fd);
    for (auto& s : sections) {
      // Beginning a section also ends the one before it, so this result covers the previous
      // section's end too; only the last section needs an endSection() of its own.
      ASSERT_TRUE(w.beginSection(s.first.c_str()));
      // Uneven appends: the staging must not depend on how content arrives.
      size_t off = 0;
      while (off < s.second.size()) {
        // The size is 1 to 5000, never 0, so the loop always advances; sizes above 4096 make a
        // single append() fill the staging buffer more than once.
        size_t n = std::min<size_t>(s.second.size() - off, 1 + rng() % 5000);
        ASSERT_TRUE(w.append(s.second.data() + off, n));
        off += n;
      }
    }
    ASSERT_TRUE(w.endSection());
    EXPECT_FALSE(w.writeFailed());
  }
  close(fd);
  int st = -1;
  std::vector<Decoded> got = decode(&st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(got.size(), sections.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, sections[i].first);
    // Compared inside EXPECT_TRUE so that a mismatch prints the section's name and not up to 70000
    // random bytes.
    EXPECT_TRUE(got[i].content == sections[i].second) << sections[i].first;
  }
  // The file is 7-bit text with CRLF lines of at most 76 characters plus
  // the markers, each exactly as written.
  std::string raw = readText(file);
  // 34 and 32 are the lengths of the two markers with their CR LF.
  EXPECT_EQ(raw.compare(0, 34, "--BEGIN OMBRELIX DIAGOUT SECTION\r\n"), 0);
  EXPECT_EQ(raw.compare(raw.size() - 32, 32, "--END OMBRELIX DIAGOUT SECTION\r\n"), 0);
  for (unsigned char c : raw) ASSERT_LT(c, 128);
}

TEST_F(EncoderTest, ZlibFlateAgreesOnEveryStream) {
  if (system("command -v zlib-flate >/dev/null 2>&1") != 0) GTEST_SKIP() << "zlib-flate (qpdf) not installed";
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "interface ether" + std::to_string(i % 24) + " rx-byte=" + std::to_string(i * 1500) + "\n";
  int fd = openOut();
  {
    bw::SectionWriter w(fd);
    // Ended at once by the next beginSection(), so its stream is made by Z_FINISH alone, with no
    // input, and still has to unpack to nothing.
    w.beginSection("empty");
    w.beginSection("interface");
    w.append(text.data(), text.size());
    w.beginSection("short");
    w.append("x", 1);
    ASSERT_TRUE(w.endSection());
  }
  close(fd);
  mkdir((dir + "/z").c_str(), 0700);
  int st = -1;
  shellOutput("python3 " + kDecoder + " " + file + " --zlib " + dir + "/z", &st);
  ASSERT_EQ(st, 0);
  const std::string want[] = {"", text, "x"};
  // The decoder has put each section's zlib stream into z/ under its position, so the order of
  // want must follow the order of the beginSection() calls above.
  for (int i = 0; i < 3; ++i) {
    std::string out = shellOutput("zlib-flate -uncompress < " + dir + "/z/" + std::to_string(i), &st);
    EXPECT_EQ(st, 0) << i;
    EXPECT_TRUE(out == want[i]) << i;
  }
}

TEST_F(EncoderTest, BeginWhileOpenEndsTheOpenSection) {
  int fd = openOut();
  {
    bw::SectionWriter w(fd);
    w.beginSection("first");
    w.appendLine("one");
    w.beginSection("second");
    w.appendLine("two");
    w.endSection();
    // Appends with no open section change nothing.
    EXPECT_TRUE(w.append("lost", 4));
    EXPECT_TRUE(w.endSection());
  }
  close(fd);
  int st = -1;
  std::vector<Decoded> got = decode(&st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, "one\n");
  EXPECT_EQ(got[1].content, "two\n");
  std::string raw = readText(file);
  // Two sections must leave two end markers: neither the late append() nor the second endSection()
  // may write another.
  size_t ends = 0;
  for (size_t p = raw.find("--END"); p != std::string::npos; p = raw.find("--END", p + 1)) ++ends;
  EXPECT_EQ(ends, 2u);
}

// deflate that fails from its n-th call on.
int g_deflateCalls = 0;
int g_deflateFailAt = 0;
// A failing call leaves the input and output of the stream untouched. It sets msg because
// SectionWriter prints that text when compress() fails.
int failingDeflate(z_stream* z, int flush) {
  if (++g_deflateCalls >= g_deflateFailAt) {
    z->msg = const_cast<char*>("injected failure");
    return Z_STREAM_ERROR;
  }
  return deflate(z, flush);
}

TEST_F(EncoderTest, CompressorErrorEndsOnlyThatSection) {
  std::string big(200000, '\0');
  std::mt19937 rng(3);
  for (char& c : big) c = char('a' + rng() % 26);
  struct Case {
    const char* what;
    int failAt;        // deflate call that fails
    bool duringEnd;    // the failure comes at the end of the section
  };
  // The 200000 bytes fill the 4096-byte staging buffer 48 times, with at least one deflate call
  // each, so the fifth call falls inside append(). "tiny" stays staged, so its first deflate call
  // is the Z_FINISH in endSection().
  const Case cases[] = {{"while appending", 5, false}, {"at the end", 1, true}};
  for (const Case& c : cases) {
    int fd = openOut();
    {
      bw::SectionWriter w(fd);
      ASSERT_TRUE(w.beginSection("before"));
      w.appendLine("kept");
      ASSERT_TRUE(w.beginSection("broken"));
      // Reset and installed only after "broken" is open: its beginSection() had to finish "before"
      // with the real deflate, and those calls must not count.
      g_deflateCalls = 0;
      g_deflateFailAt = c.failAt;
      w.setDeflateFn(failingDeflate);
      bool appended = w.append(c.duringEnd ? "tiny" : big.data(), c.duringEnd ? 4 : big.size());
      EXPECT_EQ(appended, c.duringEnd) << c.what;
      if (c.duringEnd) {
        EXPECT_FALSE(w.endSection()) << c.what;
      }
      EXPECT_FALSE(w.isOpen()) << c.what;
      // A null function makes compress() use zlib's deflate again, so "after" shows that the
      // writer itself recovered.
      w.setDeflateFn(nullptr);
      ASSERT_TRUE(w.beginSection("after"));
      w.appendLine("clean");
      ASSERT_TRUE(w.endSection());
    }
    close(fd);
    int st = -1;
    std::vector<Decoded> got = decode(&st, "--allow-truncated");
    ASSERT_EQ(st, 0) << c.what;
    ASSERT_EQ(got.size(), 3u) << c.what;
    EXPECT_EQ(got[0].content, "kept\n");
    EXPECT_FALSE(got[0].truncated);
    EXPECT_EQ(got[1].name, "broken");
    EXPECT_TRUE(got[1].truncated) << c.what;
    // What was compressed before the failure must be a prefix of the input. In the second case
    // deflate never ran for the section, so the content is empty and the comparison holds
    // trivially.
    EXPECT_TRUE(big.compare(0, got[1].content.size(), got[1].content) == 0) << c.what;
    EXPECT_EQ(got[2].content, "clean\n") << c.what;
    EXPECT_FALSE(got[2].truncated) << c.what;
  }
}

// write() that fails once, for the first write of a begin marker after
// it is armed, then works again.
bool g_failBegin = false;
ssize_t flakyWrite(int fd, const void* p, size_t n) {
  // Only a write that starts with the begin marker is refused. The flag is cleared first, so just
  // one fails, and the length test keeps memcmp() inside the buffer.
  if (g_failBegin && n >= 7 && memcmp(p, "--BEGIN", 7) == 0) {
    g_failBegin = false;
    errno = EIO;
    return -1;
  }
  return write(fd, p, n);
}

TEST_F(EncoderTest, FailedBeginStillGetsItsEndMarker) {
  // The begin marker's write fails once; the section cannot start, but what
  // reached the file of it is closed, so the next section is a section of
  // its own and the failure is remembered.
  int fd = openOut();
  {
    bw::SectionWriter w(fd);
    ASSERT_TRUE(w.beginSection("first"));
    w.appendLine("one");
    // Installed while "first" is still open. The next beginSection() ends that section first, and
    // these writes pass through because they do not start with "--BEGIN".
    w.out().setWriteFn(flakyWrite);
    g_failBegin = true;
    EXPECT_FALSE(w.beginSection("name"));
    EXPECT_FALSE(w.isOpen());
    EXPECT_TRUE(w.beginSection("next"));
    w.appendLine("two");
    // The result is not checked: endSection() also returns false for an earlier write failure, and
    // that state is still set here although "next" itself was written.
    w.endSection();
    EXPECT_TRUE(w.writeFailed());
  }
  close(fd);
  int st = -1;
  std::vector<Decoded> got = decode(&st, "--allow-truncated");
  ASSERT_EQ(st, 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].content, "one\n");
  EXPECT_EQ(got[1].name, "name");
  EXPECT_TRUE(got[1].truncated);
  EXPECT_EQ(got[2].content, "two\n");
}

long maxRssKib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // On Linux this is the peak resident size in KiB. It never falls, so a difference of two
  // readings shows how far the peak rose in between.
  return ru.ru_maxrss;
}

TEST_F(EncoderTest, OneGibSectionInFlatMemory) {
  // 64 KiB of log text, written 16384 times: 1 GiB through one section.
  std::string block;
  for (int i = 0; block.size() < 65536; ++i)
    block += "Dec/27/2026 21:0" + std::to_string(i % 10) + ":00 firewall,info input: in:ether1 proto TCP len " +
             std::to_string(40 + i % 1400) + "\n";
  // Cut to exactly 65536 bytes, mostly in the middle of a line, so that 65536 * 16384 = 1073741824
  // is the size expected below.
  block.resize(65536);
  std::ofstream(dir + "/block", std::ios::binary) << block;
  const unsigned rounds = 16384;
  // Read after the block is built, so that only the writer's own use counts. The second reading
  // comes before the decoding, which runs in another process anyway.
  long before = maxRssKib();
  int fd = openOut();
  {
    bw::SectionWriter w(fd);
    ASSERT_TRUE(w.beginSection("log"));
    for (unsigned i = 0; i < rounds; ++i) ASSERT_TRUE(w.append(block.data(), block.size()));
    ASSERT_TRUE(w.endSection());
    EXPECT_EQ(w.totalIn(), 65536ul * rounds);
  }
  close(fd);
  long grown = maxRssKib() - before;
  EXPECT_LT(grown, 4096) << "KiB";
  int st = -1;
  // Python hashes the block over and over, so the expected SHA-256 of the whole GiB is found
  // without holding it. The digest is 64 hex digits; substr() below drops the newline after it.
  std::string want = shellOutput("python3 -c \"import hashlib;b=open('" + dir +
                         "/block','rb').read();h=hashlib.sha256()\n"
                         "for i in range(" + std::to_string(rounds) + "): h.update(b)\n"
                         "print(h.hexdigest())\"");
  std::string got = shellOutput("python3 " + kDecoder + " " + file, &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(got.find("\"size\": 1073741824"), std::string::npos) << got;
  EXPECT_NE(got.find(want.substr(0, 64)), std::string::npos) << got << want;
}

}  // namespace

namespace {

TEST_F(EncoderTest, FullFileSystemGivesExitOneAndACleanPrefix) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // Random content does not compress: 64 KiB of tmpfs fill up in the
  // fifth section.
  std::mt19937 rng(11);
  std::string args;
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) {
    // In the armour 57 bytes become 78, so one section takes about 10000 / 57 * 78 = 13700 bytes.
    // Four fit into 65536 and the fifth does not.
    std::string s(10000, '\0');
    for (char& c : s) c = char(rng());
    contents.push_back(s);
    std::string path = dir + "/in" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << s;
    args += " s" + std::to_string(i) + " " + path;
  }
  std::string encoder = std::string(OMB_BUILD_DIR) + "/bin/bundle_encode";
  std::string mnt = dir + "/mnt";
  mkdir(mnt.c_str(), 0700);
  int st = -1;
  // The tmpfs exists only in the private mount namespace and goes with its shell, so the file is
  // copied out before that shell ends. The encoder's status is echoed first, because cp would
  // replace it.
  std::string out = shellOutput("unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=64k none " + mnt +
                            " && " + encoder + " " + mnt + "/diagout.dqv" + args + "; echo rc=$?; cp " + mnt +
                            "/diagout.dqv " + file + "' 2>&1",
                        &st);
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  std::vector<Decoded> got = decode(&st, "--allow-cut");
  ASSERT_EQ(st, 0) << out;
  ASSERT_GE(got.size(), 2u);
  ASSERT_LT(got.size(), contents.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, "s" + std::to_string(i));
    // Only the last decoded section may be cut; those before it must be whole. The last one is
    // checked after the loop as a prefix of its input.
    if (i + 1 < got.size()) {
      EXPECT_FALSE(got[i].cut) << i;
      EXPECT_TRUE(got[i].content == contents[i]) << i;
    }
  }
  EXPECT_TRUE(got.back().cut);
  EXPECT_TRUE(contents[got.size() - 1].compare(0, got.back().content.size(), got.back().content) == 0);
}

}  // namespace
