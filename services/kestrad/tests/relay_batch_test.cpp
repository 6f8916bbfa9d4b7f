// The relay's output batch: copied and referred runs reach the socket in
// the order they were added, a socket that takes only part leaves exactly
// the rest for later (also when it stops inside a run and after many runs),
// and a failed write is reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/kestrad/relay.h"

namespace {

// Bytes that differ from position to position.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return v;
}

std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

std::string rest(const kestrad::OutputBatch& b, size_t from) {
  std::string s;
  b.eachFrom(from, [&s](const uint8_t* p, size_t n) { s.append(reinterpret_cast<const char*>(p), n); });
  return s;
}

struct BatchCase {
  const char* name;
  // Run lengths: > 0 referred, < 0 copied.
  std::vector<long> runs;
  int pipeBytes;  // room of the pipe written to (0: large)
};

const BatchCase kCases[] = {
    {"copied only", {-10, -300, -7}, 0},
    {"referred and copied in turn", {16384, -8, 16384, -8, 600, -1}, 0},
    {"short referred runs are copied", {100, 511, 512, 5000}, 0},
    {"socket full inside a referred run", {3000, -5, 16384, -9, 16384}, 4096},
    {"socket full inside a copied run", {-3000, -5000, 700}, 4096},
    {"more runs than one writev takes", std::vector<long>(150, 600), 0},
    {"socket full after many runs", std::vector<long>(150, 600), 65536},
};

TEST(OutputBatch, WritesWhatTheSocketTakesAndLeavesTheRestInOrder) {
  for (const BatchCase& c : kCases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    int room = c.pipeBytes ? c.pipeBytes : 1 << 20;
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, room), room);
    std::vector<std::vector<uint8_t>> owned;
    std::string expected;
    kestrad::OutputBatch b;
    unsigned seed = 0;
    for (long r : c.runs) {
      owned.push_back(pattern(size_t(r < 0 ? -r : r), ++seed));
      const std::vector<uint8_t>& v = owned.back();
      expected.append(reinterpret_cast<const char*>(v.data()), v.size());
      if (r < 0)
        b.copy(v.data(), v.size());
      else
        b.refer(v.data(), v.size());
    }
    // Copied bytes belong to the batch: the caller's are gone.
    for (size_t i = 0; i < c.runs.size(); ++i)
      if (c.runs[i] < 0 || c.runs[i] < 512) std::fill(owned[i].begin(), owned[i].end(), 0xee);
    ASSERT_EQ(b.size(), expected.size());
    long w = b.write(p[1]);
    std::string got = drain(p[0]);
    ASSERT_GE(w, 0);
    ASSERT_EQ(got.size(), size_t(w));
    if (c.pipeBytes) {
      EXPECT_GT(size_t(w), 0u);
      EXPECT_LT(size_t(w), expected.size());
    } else {
      EXPECT_EQ(size_t(w), expected.size());
    }
    EXPECT_TRUE(got + rest(b, size_t(w)) == expected);
    close(p[0]);
    close(p[1]);
  }
}

TEST(OutputBatch, FullSocketTakesNothingAndAClosedOneFails) {
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::vector<uint8_t> fill(1 << 20, 1);
  while (write(p[1], fill.data(), fill.size()) > 0) {
  }
  std::vector<uint8_t> v = pattern(20000, 3);
  kestrad::OutputBatch b;
  b.refer(v.data(), v.size());
  b.copy(v.data(), 10);
  EXPECT_EQ(b.write(p[1]), 0);
  EXPECT_EQ(rest(b, 0).size(), 20010u);
  close(p[0]);
  EXPECT_EQ(b.write(p[1]), -1);
  close(p[1]);
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(rest(b, 0), "");
}

}  // namespace
