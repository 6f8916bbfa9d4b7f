/*
 * Exercises the buffered streams over descriptors, the file streams and the standard streams by
 * looking at what reaches the kernel. Packet sockets show the size of each write, pipes show how
 * much has been read ahead, and files are read back through stdio so that the streams don't check
 * themselves. The fixtures give each test fresh descriptors or a fresh directory. Most input is a
 * byte pattern that reveals its own position, so a lost or repeated byte changes the values that
 * follow.
 */
#include "core/fdstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/fstream.h"
#include "core/iostream.h"
#include "core/string.h"

namespace {

// Tests compare the whole of rdstate() with this, so an extra badbit fails them too.
constexpr unsigned kEofFail = ios::eofbit | ios::failbit;

// Counts unread bytes without taking them. If ioctl fails the result stays -1, which can't be
// mistaken for an empty pipe.
int pending(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// Sizes of the datagrams waiting on a SOCK_SEQPACKET end: one per write(2).
std::vector<size_t> records(int fd) {
  std::vector<size_t> sizes;
  char buf[4096];
  // Each recv takes one whole record, and MSG_DONTWAIT ends the loop instead of blocking when none
  // is left. The records are consumed, so the next call reports only later writes.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) sizes.push_back(size_t(n));
  return sizes;
}

// The period of 251 doesn't divide the 240 and 256 byte blocks, so bytes one block apart differ.
// Values stop at 250, which leaves 255 free as a byte that never occurs.
std::string byteAt(size_t i) { return std::string(1, char(i % 251)); }

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += byteAt(i);
  return s;
}

// Streams write to fds_[1] and the tests look at fds_[0]. SOCK_SEQPACKET keeps the boundaries
// between writes, which a pipe would lose. Stream buffers are locals of the test body, so they are
// destroyed before TearDown closes the descriptors.
class Packets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fds_[2];
};

TEST_F(Packets, SmallWritesGoOutAs256ByteBlocks) {
  ofdstreambuf sb(fds_[1]);
  ostream os(&sb);
  for (int i = 0; i < 255; ++i) os.put('a');
  EXPECT_TRUE(records(fds_[0]).empty()) << "255 bytes stay buffered";
  os.put('b');
  EXPECT_EQ(records(fds_[0]), std::vector<size_t>{256}) << "the 256th byte sends the block";
  for (int i = 0; i < 44; ++i) os.put('c');
  EXPECT_TRUE(records(fds_[0]).empty());
  os.flush();
  EXPECT_EQ(records(fds_[0]), std::vector<size_t>{44});
  EXPECT_EQ(os.rdstate(), 0u);
}

TEST_F(Packets, LargeWritesBypassTheBuffer) {
  ofdstreambuf sb(fds_[1]);
  ostream os(&sb);
  std::string big(128, 'x');
  os.write("0123456789", 10);
  // The ten buffered bytes have to go out first, as a record of their own, to keep the order.
  os.write(big.data(), 128);
  EXPECT_EQ(records(fds_[0]), (std::vector<size_t>{10, 128}));

  os.write("0123456789", 10);
  os.write(big.data(), 127);
  EXPECT_TRUE(records(fds_[0]).empty()) << "under 128 bytes is buffered";
  // The newline joins the buffered bytes before they are sent: 10 + 127 + 1 = 138.
  os << endl;
  EXPECT_EQ(records(fds_[0]), std::vector<size_t>{138});
}

TEST(Ofdstreambuf, NothingArrivesBeforeEndlOrFlush) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    ofdstreambuf sb(p[1]);
    ostream os(&sb);
    os << "hello " << 42;
    EXPECT_EQ(pending(p[0]), 0);
    os << endl;
    // "hello 42" and its newline make nine bytes.
    EXPECT_EQ(pending(p[0]), 9);
    os << "bye" << flush;
    EXPECT_EQ(pending(p[0]), 12);
    os << "!";
  }  // the buffer writes out what it holds when destroyed
  EXPECT_EQ(pending(p[0]), 13);
  char buf[32] = {};
  ASSERT_EQ(read(p[0], buf, sizeof buf), 13);
  EXPECT_EQ(std::string(buf), "hello 42\nbye!");
  close(p[0]);
  close(p[1]);
}

// Runs body in a child whose standard output and error go to a pipe, lets it
// exit normally and returns what reached the pipe.
std::string childOutput(void (*body)()) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  // Anything left in stdio's buffers would be copied by fork and written into the pipe when the
  // child exits.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    body();
    // A normal exit runs the static destructors, so the result shows what the standard streams do
    // with unflushed text at exit.
    exit(0);
  }
  // While the parent holds a write end, the read loop below would never see the end of the pipe.
  close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(p[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe could never
  // exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(StandardStreams, OnlyEndlAndFlushWriteOut) {
  // cerr is buffered here just like cout, so its text is lost without a flush as well.
  EXPECT_EQ(childOutput([] {
              cout << "lost";
              cerr << "lost too";
            }),
            "");
  EXPECT_EQ(childOutput([] {
              cout << "kept" << endl;
              cerr << "err" << flush;
              cout << "dropped at exit";
            }),
            "kept\nerr");
}

// The pipe holds 1000 pattern bytes and its write end is already closed, so reading past them
// gives the end instead of blocking.
class Pipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(p_), 0);
    data_ = pattern(1000);
    ASSERT_EQ(write(p_[1], data_.data(), data_.size()), 1000);
    close(p_[1]);
  }
  void TearDown() override { close(p_[0]); }
  int p_[2];
  std::string data_;
};

TEST_F(Pipe, RefillsOf240AndUngetAcrossARefill) {
  ifdstreambuf sb(p_[0]);
  istream is(&sb);
  EXPECT_EQ(is.get(), 0);
  EXPECT_EQ(pending(p_[0]), 760);
  for (int i = 1; i < 240; ++i) ASSERT_EQ(is.get(), i % 251);
  EXPECT_EQ(pending(p_[0]), 760) << "the first block is still being read";
  EXPECT_EQ(is.get(), 240 % 251);
  EXPECT_EQ(pending(p_[0]), 520);
  // The first unget steps back over byte 240 in the new block, the second over byte 239 from the
  // block before.
  is.unget();
  is.unget();
  EXPECT_EQ(is.rdstate(), 0u) << "the last byte of the previous block can be put back";
  EXPECT_EQ(is.get(), 239);
  EXPECT_EQ(is.get(), 240 % 251);
  // Two steps reach byte 239 again; the third would need byte 238, which is gone.
  is.unget();
  is.unget();
  is.unget();
  EXPECT_EQ(is.rdstate(), ios::badbit) << "only one byte of the previous block is kept";
}

TEST_F(Pipe, LargeReadsBypassTheBuffer) {
  ifdstreambuf sb(p_[0]);
  istream is(&sb);
  char buf[1000];
  is.read(buf, 5);
  EXPECT_EQ(pending(p_[0]), 760);
  is.read(buf, 500);
  EXPECT_EQ(is.gcount(), 500u);
  EXPECT_EQ(std::string(buf, 500), data_.substr(5, 500));
  EXPECT_EQ(pending(p_[0]), 495) << "235 from the buffer, 265 straight from the pipe";
  is.unget();
  // 5 + 500 bytes have been read, so the last one is at index 504.
  EXPECT_EQ(is.get(), 504 % 251) << "the last byte delivered can be put back";
  is.read(buf, 600);
  EXPECT_EQ(is.gcount(), 495u);
  EXPECT_EQ(is.rdstate(), kEofFail);
  EXPECT_EQ(std::string(buf, 495), data_.substr(505));
}

TEST_F(Pipe, LinesLongerThanTheBuffer) {
  ifdstreambuf sb(p_[0]);
  istream is(&sb);
  string line;
  // The line is longer than one block of 240, so it has to be put together across a refill. Its
  // delimiter is consumed but not stored.
  is.getline(line, char(250));  // byte 250 ends the first "line"
  EXPECT_EQ(line.size(), 250u);
  EXPECT_EQ(is.rdstate(), 0u);
  is.getline(line, char(255));  // never present
  // Bytes 251 to 999 make 749. Reaching the end without the delimiter sets failbit even though
  // text was delivered.
  EXPECT_EQ(line.size(), 749u);
  EXPECT_EQ(is.rdstate(), kEofFail);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/fdstream_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  static std::string contents(const std::string& p) {
    std::string out;
    FILE* f = fopen(p.c_str(), "rb");
    // Keeps a file that can't be opened apart from an empty one.
    if (!f) return "<missing>";
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
  }
  static void put(const std::string& p, const std::string& s) {
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
  }
  std::string dir_;
};

TEST_F(Files, AppendOrTruncate) {
  const std::string p = path("f");
  struct Case {
    unsigned mode;
    const char* expected;
  };
  const Case cases[] = {
      {ios::app, "abcdef"},
      {1, "abcdef"},  // bit 0 is append
      {ios::out, "def"},
      {ios::out | ios::in, "def"},
  };
  for (const Case& c : cases) {
    put(p, "abc");
    {
      // The inner scope destroys the stream, which writes out "def" before the file is read back.
      ofstream f(p.c_str(), c.mode);
      EXPECT_EQ(f.rdstate(), 0u);
      f << "def";
    }
    EXPECT_EQ(contents(p), c.expected) << c.mode;
  }
}

TEST_F(Files, CreatedWith0666BeforeTheUmask) {
  // With no umask the file shows the mode passed at creation, and 022 then turns 0666 into 0644.
  // The umask belongs to the whole process, so the old one is put back.
  mode_t old = umask(0);
  { ofstream f(string(path("open").c_str())); }
  umask(022);
  { ofstream f(path("masked").c_str(), ios::app); }
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(path("masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Files, UnopenablePathsLeaveTheStreamBad) {
  ifstream in(path("missing").c_str());
  EXPECT_EQ(in.rdstate(), ios::badbit);
  EXPECT_EQ(in.rdbuf(), nullptr);
  // With no buffer attached a read must report the end, and the output below must be dropped.
  EXPECT_EQ(in.get(), -1);
  string s;
  in.getline(s);
  EXPECT_TRUE(in.fail());

  ofstream out(path("no/such/dir").c_str());
  EXPECT_EQ(out.rdstate(), ios::badbit);
  EXPECT_EQ(out.rdbuf(), nullptr);
  out << "nothing" << endl;

  // A stream without a file starts out bad, and a successful open() clears that.
  ofstream later;
  EXPECT_EQ(later.rdstate(), ios::badbit);
  later.open(path("later").c_str());
  EXPECT_EQ(later.rdstate(), 0u);
  later << "now";
  later.open(path("again").c_str());  // closes the first file, writing it out
  later << "then";
  later.close();
  EXPECT_EQ(contents(path("later")), "now");
  EXPECT_EQ(contents(path("again")), "then");
}

TEST_F(Files, CloseWritesOutAndNothingFollows) {
  const std::string p = path("closed");
  {
    ofstream f(p.c_str());
    f << "abc";
    EXPECT_EQ(contents(p), "") << "still buffered";
    f.close();
    EXPECT_EQ(contents(p), "abc");
    // Dropped at once, and the destructor at the end of the scope must not write it either.
    f << "after close";
  }
  EXPECT_EQ(contents(p), "abc") << "nothing is written after the descriptor is closed";
}

TEST_F(Files, MoveTakesDescriptorAndBuffer) {
  const std::string p = path("moved");
  ofstream a(p.c_str());
  // Still buffered when the stream is moved, so "xy" in the file shows that the buffer went along
  // with the descriptor.
  a << "x";
  ofstream b(std::move(a));
  EXPECT_EQ(a.rdstate(), ios::badbit);
  EXPECT_EQ(a.rdbuf(), nullptr);
  a << "lost";
  b << "y";
  b.close();
  EXPECT_EQ(contents(p), "xy");

  ifstream r1(p.c_str());
  ifstream r2(std::move(r1));
  EXPECT_EQ(r1.rdstate(), ios::badbit);
  EXPECT_EQ(r2.get(), 'x');
}

TEST_F(Files, FailedFlushDoesNotRepeatWrittenBytes) {
  const std::string p = path("limited");
  const std::string data = pattern(150);
  ofstream f(p.c_str());
  f.write(data.data(), 100);  // both under 128 bytes: buffered
  f.write(data.data() + 100, 50);
  ASSERT_EQ(contents(p), "");

  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  // Going over the size limit raises SIGXFSZ, which would end the process by default. Ignored, it
  // lets the write fail with an error the stream can report.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  f.flush();  // 100 bytes go out, then the write fails
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(f.rdstate(), ios::badbit);
  EXPECT_EQ(contents(p).size(), 100u);
  // The bad state is cleared before flushing again. The second flush must send only the last 50
  // bytes; starting over would leave 250 in the file.
  f.clear();
  f.flush();
  EXPECT_EQ(f.rdstate(), 0u);
  EXPECT_EQ(contents(p), data);
}

TEST_F(Files, SeekingReadsAndWrites) {
  const std::string p = path("seek");
  put(p, pattern(1000));
  ifstream in(p.c_str());
  for (int i = 0; i < 10; ++i) in.get();
  // 240 bytes buffered, 10 consumed: the descriptor is at 240.
  EXPECT_EQ(in.tellg(), 10);
  EXPECT_EQ(in.get(), 10);
  in.seekg(500);
  EXPECT_EQ(in.get(), 500 % 251);
  // Negative offsets are passed as wrapped unsigned values. The reader is at 501 here, so this
  // goes to 496, counted from what was consumed and not from where the descriptor stands.
  in.seekg(unsigned(-5), ios::cur);
  EXPECT_EQ(in.get(), 496 % 251);
  in.seekg(unsigned(-1), ios::end);
  EXPECT_EQ(in.get(), 999 % 251);
  EXPECT_EQ(in.get(), -1);
  in.seekg(0);
  EXPECT_EQ(in.rdstate(), kEofFail) << "seekg runs only when good";

  ofstream out(path("hello").c_str());
  out << "hello";
  // The five bytes just written count, although nothing has asked for a flush.
  EXPECT_EQ(out.tellp(), 5);
  out.seekp(0);
  out << "J";
  // "J" has made the text "Jello"; one byte before the end is the "o", which "y" replaces.
  out.seekp(unsigned(-1), ios::end);
  out << "y";
  out.close();
  EXPECT_EQ(contents(path("hello")), "Jelly");
}

TEST_F(Files, ClosedIfstreamDeliversWhatItHolds) {
  const std::string p = path("partial");
  put(p, pattern(300));
  ifstream in(p.c_str());
  EXPECT_EQ(in.get(), 0);
  in.close();
  // Starts at one for the byte read before close(). The remaining 60 bytes of the file were never
  // fetched.
  int got = 1;
  while (in.get() != -1) ++got;
  EXPECT_EQ(got, 240) << "the buffered block, then the end";
  EXPECT_EQ(in.rdstate(), kEofFail);
}

TEST_F(Files, ReadLinesAndWords) {
  const std::string p = path("lines");
  put(p, "first line\n  42 0x1f word\nlast");
  ifstream in(p.c_str(), ios::in);
  string s;
  in.getline(s);
  EXPECT_EQ(std::string(s.c_str()), "first line");
  int a = 0;
  unsigned b = 0;
  in >> a >> hex >> b >> s;
  EXPECT_EQ(a, 42);
  EXPECT_EQ(b, 31u);
  EXPECT_EQ(std::string(s.c_str()), "word");
  // Extracting "word" leaves its newline unread, and without this the next getline would return an
  // empty line.
  in.ignore(1, '\n');
  in.getline(s);
  EXPECT_EQ(std::string(s.c_str()), "last");
  // The last line has no newline, so reading it ends with failbit as well as eofbit.
  EXPECT_EQ(in.rdstate(), kEofFail);
}

}  // namespace
