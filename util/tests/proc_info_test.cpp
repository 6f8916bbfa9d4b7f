// The /proc readers against ps and python3-psutil, number and byte-string
// parsing, and the directory walk.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/shell.h"
#include "util/proc_info.h"
#include "util/str_parse.h"
#include "util/walk_dir.h"

namespace {

using testsupport::shellOutput;

// Copies by length, so a NUL byte inside the text does not cut it short.
std::string s(const string& v) { return std::string(v.c_str(), v.size()); }

TEST(StrParse, NumbersAndBytes) {
  struct U32 {
    const char* text;
    bool ok;
    // Compared only when ok is true; a failed parse is checked against the preset value instead.
    unsigned value;
  };
  // The accepted values end at 4294967295, the largest 32-bit number. One more must be refused,
  // not wrapped to 0. Leading spaces pass, while a sign, a trailing space or a bare 0x does not.
  const U32 numbers[] = {
      {"0x1F", true, 31},       {"31", true, 31},      {"  7", true, 7},      {"4294967295", true, 0xFFFFFFFFu},
      {"0xffffffff", true, 0xFFFFFFFFu},
      {"12abc", false, 0},      {"", false, 0},        {"0x", false, 0},      {"-1", false, 0},
      {"+5", false, 0},         {"4294967296", false, 0}, {"0x100000000", false, 0}, {"7 ", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const U32& c : numbers) {
    // The preset shows whether a refused text leaves the output alone: after "12abc" v must still
    // be 12345.
    unsigned v = 12345;
    EXPECT_EQ(str2u32(string(c.text), &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
  }
  struct Raw {
    const char* text;
    bool ok;
    std::string bytes;
  };
  // Spaces may fall anywhere, even inside a byte: "0 a1 b" pairs up as 0a 1b. A tab is not
  // skipped, and an odd number of digits is refused.
  const Raw raws[] = {
      {"0a 1B", true, "\x0a\x1b"}, {"0 a1 b", true, "\x0a\x1b"}, {"", true, ""},
      {"0a1", false, ""},          {"0g", false, ""},            {"0a\t1b", false, ""},
  };
  for (const Raw& c : raws) {
    vector<unsigned char> out;
    // The byte already in the vector tells the outcomes apart. Success replaces it, so "" leaves
    // an empty vector, and failure keeps it.
    out.push_back(0x55);
    EXPECT_EQ(str2raw(string(c.text), &out), c.ok) << c.text;
    std::string got(reinterpret_cast<const char*>(out.data()), out.size());
    EXPECT_EQ(got, c.ok ? c.bytes : std::string("\x55")) << c.text;
  }
}

TEST(WalkDir, AnswersSteerTheWalk) {
  char tmpl[] = "/tmp/qutil-walk-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string d = tmpl;
  // The tree holds a/deep/f, b/inner, b/g and a link to a. With its newline, echo writes the 6
  // bytes that fsize is checked against.
  ASSERT_EQ(system(("mkdir -p " + d + "/a/deep " + d + "/b/inner && echo hello > " + d + "/a/deep/f && touch " + d +
                    "/b/g && ln -s " + d + "/a " + d + "/link")
                       .c_str()),
            0);
  std::vector<std::string> seen;
  unsigned long long fsize = 0;
  // Skip b (answer 2): its entries are not reported, its siblings are.
  int r = walkDir(string(d.c_str()), [&](const string& dir, string name, unsigned short mode, unsigned long long size) {
    // Cuts the temporary root off the directory, so f in a/deep is recorded as /a/deep/f whatever
    // name mkdtemp chose.
    std::string rel = s(dir).substr(d.size()) + "/" + s(name);
    seen.push_back(rel + (S_ISDIR(mode) ? "/" : S_ISLNK(mode) ? "@" : ""));
    if (rel == "/a/deep/f") fsize = size;
    return s(name) == "b" ? LoopCtrl(2) : LOOP_CONTINUE;
  });
  EXPECT_EQ(r, 0);
  // Directory order is up to the file system, so the entries are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  // The link shows up with its own mode and nothing is listed below it, so the walk does not
  // follow it into a.
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/", "/a/deep/", "/a/deep/f", "/b/", "/link@"}));
  EXPECT_EQ(fsize, 6u);
  // Stop at the first directory: the walk ends with 1.
  unsigned calls = 0;
  r = walkDir(string(d.c_str()), [&](const string&, string, unsigned short mode, unsigned long long) {
    calls++;
    return S_ISDIR(mode) ? LOOP_STOP : LOOP_CONTINUE;
  });
  EXPECT_EQ(r, 1);
  // The top level has just three entries and two are directories, so the stop must come before
  // anything deeper is reported.
  EXPECT_LE(calls, 3u);
  // A directory that cannot be found gives 0, the same answer as a walk that ran to its end.
  EXPECT_EQ(walkDir(string("/nonexistent-dir"), [](const string&, string, unsigned short, unsigned long long) {
              return LOOP_CONTINUE;
            }),
            0);
  shellOutput("rm -rf " + d);
}

// A child that names itself "a b) c" and maps a page above 4 GiB, then waits.
class ProcChild : public ::testing::Test {
 protected:
  // High enough to be outside the sanitizers' shadow memory too.
  static constexpr uintptr_t kHigh = 0x500000000000ull;
  // The pipe orders the two processes: the child sends its byte after it has set its name and
  // tried the mapping, so the parent cannot read /proc too early.
  void SetUp() override {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(ready[0]);
      // The name contains a space and a closing bracket, the very characters that delimit fields
      // in /proc/<pid>/stat.
      prctl(PR_SET_NAME, "a b) c", 0, 0, 0);
      // MAP_FIXED_NOREPLACE makes the call fail when the range is taken, where plain MAP_FIXED
      // would silently replace what is there.
      void* p = mmap(reinterpret_cast<void*>(kHigh), 8192, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      // Anonymous pages become resident on first touch, so with 4 KiB pages one write gives 4 kB
      // resident out of 8 kB mapped.
      if (p != MAP_FAILED) static_cast<char*>(p)[0] = 1;
      char c = p == MAP_FAILED ? 'n' : 'y';
      // _exit leaves without running the exit handlers and buffered output the child inherited
      // from the test program.
      if (write(ready[1], &c, 1) != 1) _exit(1);
      // The child must never leave SetUp, or it would run the test body as a second copy. The loop
      // is needed because pause returns after a handled signal.
      for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking forever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    mapped_ = c == 'y';
  }
  // Runs after a failed assertion too. The guard matters because kill with pid -1 would signal
  // every process this user may signal; waitpid then reaps the child.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid_ = -1;
  bool mapped_ = false;
};

TEST_F(ProcChild, StatStatusAndMapsAgreeWithPsAndPsutil) {
  ProcessInfo info = getProcessInfo(pid_);
  EXPECT_EQ(info.pid, pid_);
  EXPECT_EQ(s(info.comm), "a b) c") << "the name runs to the last bracket";
  EXPECT_EQ(info.ppid, getpid());
  // The child may still be on its way from write into pause, so running is accepted as well as
  // sleeping.
  EXPECT_TRUE(info.state == 'S' || info.state == 'R') << info.state;
  EXPECT_EQ(info.statusPid, pid_);
  EXPECT_EQ(info.uid[0], int(getuid()));
  EXPECT_GT(info.size, 0);
  EXPECT_GT(info.vsize, 0u);
  EXPECT_FALSE(info.cmdline.empty());
  EXPECT_FALSE(info.mounts.empty());

  // The equals signs give the columns empty headers, which leaves five bare numbers in the output.
  std::string ps = shellOutput("ps -o ppid=,pgid=,sid=,ni=,vsz= -p " + std::to_string(pid_));
  std::vector<long long> v;
  for (const char* p = ps.c_str(); *p;) {
    char* end;
    long long x = strtoll(p, &end, 10);
    // strtoll moves nothing when no digits are left, which ends the loop at the trailing newline.
    if (end == p) break;
    v.push_back(x);
    p = end;
  }
  ASSERT_EQ(v.size(), 5u) << ps;
  EXPECT_EQ(v[0], info.ppid);
  EXPECT_EQ(v[1], info.pgrp);
  EXPECT_EQ(v[2], info.session);
  EXPECT_EQ(v[3], info.nice);
  EXPECT_EQ(v[4], (long long)(info.vsize / 1024)) << "ps prints the virtual size in KiB";

  ASSERT_TRUE(mapped_) << "could not map above 4 GiB";
  const MapEntry* high = nullptr;
  for (const MapEntry& e : info.maps)
    if (e.start == kHigh) high = &e;
  ASSERT_NE(high, nullptr) << "the mapping above 4 GiB keeps its full address";
  EXPECT_EQ(high->end, kHigh + 8192);
  EXPECT_TRUE(high->readable && high->writable && !high->executable && !high->shared);
  EXPECT_FALSE(high->hasFile);
  EXPECT_TRUE(high->path.empty()) << "an anonymous mapping keeps no path";
  EXPECT_EQ(high->counters[0], 8u) << "Size in kB";
  EXPECT_EQ(high->counters[3], 4u) << "Rss: the one page written";

  // The skip returns from the test here, so the checks against ps and the high mapping have
  // already run.
  if (system("/usr/bin/python3 -c 'import psutil' 2>/dev/null") != 0) GTEST_SKIP() << "python3-psutil not installed";
  // Prints three lines: the name, then four values, then the number of mappings.
  std::string py = shellOutput("/usr/bin/python3 -c 'import psutil,sys; p=psutil.Process(" + std::to_string(pid_) +
                               "); m=p.memory_info(); print(p.name()); print(p.ppid(), m.vms, m.rss, p.num_fds() >= 0); "
                               "print(len([x for x in p.memory_maps(grouped=False)]))'");
  std::vector<std::string> lines;
  size_t start = 0;
  // A line counts only once its newline is found, so text after the last newline is dropped.
  for (size_t nl; (nl = py.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(py.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 3u) << py;
  EXPECT_EQ(lines[0], "a b) c");
  long long ppid = 0, vms = 0, rss = 0;
  // Reads the three numbers and leaves the boolean at the end of the line unread.
  ASSERT_EQ(sscanf(lines[1].c_str(), "%lld %lld %lld", &ppid, &vms, &rss), 3) << py;
  EXPECT_EQ(ppid, info.ppid);
  EXPECT_EQ((unsigned long long)vms, (unsigned long long)info.vsize);
  // The resident size may move a little between the two reads.
  EXPECT_NEAR(double(rss), double(info.resident) * double(sysconf(_SC_PAGESIZE)), double(rss) / 20);
  // psutil lists the file-backed and named mappings; ours holds every one.
  EXPECT_GE(info.maps.size(), std::stoul(lines[2]));
}

TEST(ProcText, MalformedTextsLeaveDefaults) {
  // Each text is cut off or has its brackets missing or reversed, so none reaches a parent pid and
  // ppid keeps its 0.
  const char* stats[] = {"", "12", "12 (x", "12 x) S", ")(", "5 (a) ", "5 (a)"};
  for (const char* t : stats) {
    ProcessInfo o;
    parseProcStat(string(t), o);
    EXPECT_EQ(o.ppid, 0) << t;
  }
  ProcessInfo o;
  // The one valid entry is followed by a known counter, which lands in slot 3, and by an unknown
  // name, which must not disturb it.
  parseProcSmaps(string("Size: 4 kB\nnot a map\n00400000-00401000 r-xp 00000000 08:01 42 /bin/true\nRss: 4 kB\nBogus: 9\n"), o);
  ASSERT_EQ(o.maps.size(), 1u) << "a counter before the first entry and a bad line are skipped";
  EXPECT_EQ(s(o.maps[0].path), "/bin/true");
  EXPECT_EQ(o.maps[0].counters[3], 4u);
  EXPECT_EQ(o.maps[0].inode, 42u);
  // The explicit length keeps the NUL bytes in the string. The last one ends "b" and does not open
  // an empty third part.
  vector<string> parts = splitNul(string("a\0b\0", 4));
  EXPECT_EQ(parts.size(), 2u);
}

}  // namespace
