// zl::Store with grouped syncs: an append is in the file when flushGrouped
// returns, its fdatasync comes from the loop's timer; a store that follows
// another never reaches its file while the other has changes pending; a
// writer killed at any moment leaves both files whole, with every change it
// had acted on and the follower never ahead.
#include "platform/qmsg/store.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/runner.h"

namespace {

const char* kData = "/zelu/store/grouped/data";
const char* kMarks = "/zelu/store/grouped/marks";
const zl::u32_id kCount(1);
const zl::string_id kBody(2);
const unsigned kTicks = 2;

zl::message rec(unsigned count, size_t n) {
  zl::message m;
  m.set(kCount, count);
  m.set(kBody, string(std::string(n, char('a' + count % 26)).c_str()));
  return m;
}

// The count of record `id` as another process would read the file: its
// bytes are copied aside and loaded from there (a store of this process
// opened on the file itself would first flush what ours hold).
unsigned countOnDisk(const char* path, unsigned id, bool* damaged = nullptr) {
  const char* kCopy = "/zelu/store/grouped/copy";
  std::string from = zl::rootPath(path).c_str(), to = zl::rootPath(kCopy).c_str();
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  zl::Store s(kCopy);
  if (damaged) *damaged = s.damaged();
  return s.get(id).get(kCount, 0u);
}

void openGrouped(zl::Store& data, zl::Store& marks) {
  data.open(kData);
  data.setLog(true);
  data.setAutoSave(false);
  data.setSyncDelay(kTicks);
  marks.open(kMarks);
  marks.setLog(true);
  marks.setAutoSave(false);
  marks.setSyncDelay(kTicks);
  marks.setSyncAfter(&data);
}

// Runs the loop until `done` or 10 s have passed.
template <class F>
bool loopUntil(F done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    zl::getRunner()->runOnce(20);
  }
  return true;
}

class StoreGroupedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store_grouped_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    // Both files start in the log form, so later saves append.
    zl::Store data(kData), marks(kMarks);
    for (zl::Store* s : {&data, &marks}) {
      s->setLog(true);
      s->setAutoSave(false);
      s->set(1, rec(0, 10));
      ASSERT_TRUE(s->flush());
    }
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("OMBRELIX_ROOT");
  }
  std::string root_;
};

// Where each change stands after each call, as another process reads the
// files: the data store's change is in its file at once and synced by the
// timer; the follower's waits in memory until then; flush() and
// flushPending() (every bus reply) sync at once, the data first.
TEST_F(StoreGroupedTest, FollowerWaitsForTheDataAndFlushesSyncAtOnce) {
  zl::Store data, marks;
  openGrouped(data, marks);

  data.set(1, rec(1, 100));
  ASSERT_TRUE(data.flushGrouped());
  EXPECT_EQ(countOnDisk(kData, 1), 1u) << "in the file when flushGrouped returns";
  EXPECT_FALSE(data.synced());
  marks.set(1, rec(1, 10));
  ASSERT_TRUE(marks.flushGrouped());
  EXPECT_EQ(countOnDisk(kMarks, 1), 0u) << "held while the data is unsynced";
  EXPECT_TRUE(marks.dirty());
  ASSERT_TRUE(loopUntil([&] { return data.synced() && marks.synced(); }));
  EXPECT_EQ(countOnDisk(kMarks, 1), 1u);
  EXPECT_EQ(countOnDisk(kData, 1), 1u);

  // With nothing pending in the data, the follower is written at once.
  marks.set(1, rec(2, 10));
  ASSERT_TRUE(marks.flushGrouped());
  EXPECT_EQ(countOnDisk(kMarks, 1), 2u);
  ASSERT_TRUE(loopUntil([&] { return marks.synced(); }));

  struct Case {
    const char* name;
    bool viaPending;  // Store::flushPending (before a bus reply) or marks.flush()
  } cases[] = {{"follower's flush", false}, {"before a reply", true}};
  unsigned n = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data.set(1, rec(n, 100));
    ASSERT_TRUE(data.flushGrouped());
    marks.set(1, rec(n, 10));
    ASSERT_TRUE(marks.flushGrouped());
    ASSERT_TRUE(c.viaPending ? zl::Store::flushPending() : marks.flush());
    EXPECT_TRUE(data.synced());
    EXPECT_TRUE(marks.synced());
    EXPECT_EQ(countOnDisk(kData, 1), n);
    EXPECT_EQ(countOnDisk(kMarks, 1), n);
    ++n;
  }

  // Closing syncs what is left.
  data.set(1, rec(n, 100));
  ASSERT_TRUE(data.flushGrouped());
  marks.set(1, rec(n, 10));
  ASSERT_TRUE(marks.flushGrouped());
  marks.close();
  data.close();
  EXPECT_EQ(countOnDisk(kData, 1), n);
  EXPECT_EQ(countOnDisk(kMarks, 1), n);
}

// A writer counts up in the data store and records the count it reached in
// the follower, with grouped syncs and the loop running now and then; it
// reports each count once the data's flushGrouped returned. Killed with SIGKILL at a
// random moment, again and again: both files load undamaged, the data holds
// at least the last reported count, and the follower never more than the
// data.
TEST_F(StoreGroupedTest, AWriterKilledAtAnyMomentLeavesTheFollowerBehindTheData) {
  std::mt19937 rng(2025);
  unsigned last = 0;
  int rounds = 0, killed = 0, followerBehind = 0;
  const auto start = std::chrono::steady_clock::now();
  while (rounds < 200 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    ++rounds;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const unsigned seed = rng();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      std::mt19937 crng(seed);
      zl::Store data, marks;
      openGrouped(data, marks);
      for (unsigned c = data.get(1).get(kCount, 0u) + 1;; ++c) {
        // The follower's change is handed over first, as when its owner's
        // hook runs before the data's in a loop pass.
        data.set(1 + crng() % 4, rec(c, crng() % 5000));
        data.set(1, rec(c, crng() % 3000));
        marks.set(1, rec(c, 10));
        if (!marks.flushGrouped()) _exit(3);
        if (!data.flushGrouped()) _exit(3);
        if (write(fds[1], &c, sizeof c) != ssize_t(sizeof c)) _exit(4);
        if (crng() % 3 == 0) zl::getRunner()->runOnce(0);
        if (crng() % 50 == 0) zl::getRunner()->runOnce(15);
      }
    }
    close(fds[1]);
    usleep(rng() % 60000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
    ++killed;
    unsigned buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      ASSERT_EQ(n % 4, 0);
      last = buf[n / 4 - 1];
    }
    close(fds[0]);

    bool damaged = true;
    unsigned data = countOnDisk(kData, 1, &damaged);
    ASSERT_FALSE(damaged) << "round " << rounds;
    unsigned marks = countOnDisk(kMarks, 1, &damaged);
    ASSERT_FALSE(damaged) << "round " << rounds;
    ASSERT_GE(data, last) << "round " << rounds;
    ASSERT_LE(data, last + 1) << "round " << rounds;
    ASSERT_LE(marks, data) << "round " << rounds;
    if (marks < data) ++followerBehind;
    last = data;
  }
  EXPECT_GT(killed, 10);
  // The follower is caught behind the data in some rounds (else the test
  // shows nothing about the order).
  EXPECT_GT(followerBehind, 0);
}

}  // namespace
