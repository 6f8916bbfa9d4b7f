// AMap and AHolder store files: a change appends its own records (the bytes
// written and the saves per change do not grow with the table), the changes
// of one loop pass share one save, a change a reply confirms is on disk
// before the reply, a file of the older whole form is taken over, and a
// writer killed with SIGKILL at any moment leaves every confirmed change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/qbox/aholder.h"
#include "platform/qbox/amap.h"
#include "platform/qbox/tests/fixture.h"
#include "platform/qbox/tests/stamped_records.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"

namespace {

using tabletest::kValue;

const char* kPath = "/zelu/store/tablelog";
// A record whose body bytes tell the value they were written with.
zl::message rec(unsigned value, size_t n) { return tabletest::stampedRecord(kValue, value, n); }

// Bytes this process has handed to write() so far.
unsigned long long bytesWritten() {
  FILE* f = fopen("/proc/self/io", "r");
  if (!f) return 0;
  char line[128];
  unsigned long long n = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "wchar: %llu", &n) == 1) break;
  fclose(f);
  return n;
}

class TableStoreTest : public tabletest::TableFixture {
 protected:
  std::string file() const { return root_ + kPath; }
  // The value of every record on disk, by id, read by a store of its own.
  std::map<unsigned, unsigned> onDisk(bool* damaged = nullptr) {
    return tabletest::stampsOnDisk(kPath, kValue, damaged);
  }
  // A bus command to the table (handler 1) through the looper, as a user
  // sends it: the reply comes back through the bus's reply path.
  zl::message command(unsigned cmd, zl::message m) {
    m.set(SYS_TO, vector<unsigned>{looper_->service(), 1});
    return sink_.exchangeCmd(static_cast<zl::message&&>(m), cmd, 5000);
  }
  void runPass() { looper_->runner().runOnce(0); }
};

// Per change, the bytes written and the saves are the same for a table of
// 100 records as for one of 3000: a program add followed by its change
// notice (what an import does for each certificate) is one appended record
// and, with all the changes of a loop pass, one save.
TEST_F(TableStoreTest, ACostsTheSameWhateverTheTableHolds) {
  const size_t kRec = 600;
  AMap t(kPath);
  t.init();
  attach(&t);
  struct Cost {
    double bytes, saves;
  };
  // Adds `n` objects one loop pass each, then `n` more in a single pass.
  auto measure = [&](unsigned n, Cost* single, Cost* batched) {
    unsigned saves = t.store().saveCount();
    unsigned long long w = bytesWritten();
    for (unsigned i = 0; i < n; ++i) {
      Object* o = t.createObject();
      o->load(rec(i, kRec), 0);
      ASSERT_TRUE(t.add(o));
      t.changed(o);
      runPass();
    }
    single->bytes = double(bytesWritten() - w) / n;
    single->saves = double(t.store().saveCount() - saves) / n;
    saves = t.store().saveCount();
    w = bytesWritten();
    for (unsigned i = 0; i < n; ++i) {
      Object* o = t.createObject();
      o->load(rec(i, kRec), 0);
      ASSERT_TRUE(t.add(o));
      t.changed(o);
    }
    runPass();
    batched->bytes = double(bytesWritten() - w) / n;
    batched->saves = double(t.store().saveCount() - saves) / n;
  };
  Cost smallOne, smallBatch, bigOne, bigBatch;
  measure(50, &smallOne, &smallBatch);
  while (t.count() < 3000) {
    Object* o = t.createObject();
    o->load(rec(t.count(), kRec), 0);
    ASSERT_TRUE(t.add(o));
  }
  runPass();
  measure(50, &bigOne, &bigBatch);
  EXPECT_EQ(smallOne.saves, 1.0);
  EXPECT_EQ(bigOne.saves, 1.0);
  EXPECT_EQ(smallBatch.saves, 1.0 / 50);
  EXPECT_EQ(bigBatch.saves, 1.0 / 50);
  // One record and its batch header; the notice and the bus add a little.
  EXPECT_LT(bigOne.bytes, 2.0 * kRec) << "small table: " << smallOne.bytes;
  EXPECT_LT(bigOne.bytes, smallOne.bytes * 1.2 + 100);
  EXPECT_LT(bigBatch.bytes, smallBatch.bytes * 1.2 + 100);
  detach();
}

// A user's add, set and remove, and a holder's set, are on disk when the
// reply arrives, before the loop has slept.
TEST_F(TableStoreTest, AChangeIsOnDiskBeforeItsReply) {
  AMap t(kPath);
  t.init();
  attach(&t);
  zl::message r = command(CMD_ADDOBJ, rec(1, 10));
  unsigned id = r.get(STD_ID, 0u);
  ASSERT_NE(id, 0u) << zl::getError(r).c_str();
  EXPECT_EQ(onDisk(), (std::map<unsigned, unsigned>{{id, 1}}));
  zl::message set = rec(2, 10);
  set.set(STD_ID, id);
  ASSERT_FALSE(zl::isError(command(CMD_SETOBJ, set)));
  EXPECT_EQ(onDisk(), (std::map<unsigned, unsigned>{{id, 2}}));
  zl::message rm;
  rm.set(STD_ID, id);
  ASSERT_FALSE(zl::isError(command(CMD_REMOVEOBJ, rm)));
  EXPECT_EQ(onDisk(), (std::map<unsigned, unsigned>{}));
  detach();

  AHolder h(kPath);
  h.init();
  attach(&h);
  ASSERT_FALSE(zl::isError(command(CMD_SET, rec(7, 10))));
  EXPECT_EQ(onDisk(), (std::map<unsigned, unsigned>{{0, 7}}));
  detach();
}

// Thousands of changes (adds, sets of growing and shrinking records,
// removals, with the rewrites that drop old versions) reload as they were
// left; so does a file of the older whole form, after its first change.
TEST_F(TableStoreTest, ManyChangesAndAnOlderFileReload) {
  {
    zl::Store old(kPath);
    old.setAutoSave(false);
    for (unsigned id = 1; id <= 20; ++id) old.set(id, rec(id, 50 * id));
    ASSERT_TRUE(old.flush());
  }
  std::map<unsigned, unsigned> want;
  for (unsigned id = 1; id <= 20; ++id) want[id] = id;
  std::mt19937 rng(5);
  for (int round = 0; round < 3; ++round) {
    AMap t(kPath, 1, 400);
    t.init();
    ASSERT_EQ(t.count(), want.size());
    for (Object* o : t.objects()) {
      zl::message m;
      o->save(m, STORE_FLAGS);
      EXPECT_EQ(m.get(kValue, 0u), want[o->id()]) << o->id();
    }
    for (int i = 0; i < 1500; ++i) {
      unsigned v = rng() % 1000;
      unsigned id = 1 + rng() % 400;
      Object* o = t.find(id);
      if (!o) {
        o = t.createObject();
        o->load(rec(v, rng() % 3000), 0);
        ASSERT_TRUE(t.addWithId(o, id));
        want[id] = v;
      } else if (rng() % 4 == 0) {
        t.remove(o);
        want.erase(id);
      } else {
        o->load(rec(v, rng() % 3000), 0);
        t.changed(o);
        want[id] = v;
      }
      if (rng() % 8 == 0) runPass();
    }
    runPass();
    bool damaged = true;
    EXPECT_EQ(onDisk(&damaged), want) << "round " << round;
    EXPECT_FALSE(damaged);
  }
  struct stat st;
  EXPECT_NE(stat((file() + ".bad").c_str(), &st), 0);
}

// A table serving user commands over the bus is killed with SIGKILL at a
// random moment, again and again. The file must load undamaged, with every
// change a reply confirmed (sent back through a pipe) and at most the one
// change that was under way besides.
TEST_F(TableStoreTest, AWriterKilledAtAnyMomentKeepsEveryConfirmedChange) {
  const unsigned kIds = 12;
  unlink(file().c_str());
  // Per id: the last confirmed value, 0 = removed.
  std::vector<unsigned> confirmed(kIds + 1, 0);
  std::mt19937 rng(91);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  while (rounds < 300 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    ++rounds;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const unsigned seed = rng();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      std::mt19937 crng(seed);
      AMap t(kPath, 1, kIds);
      t.init();
      looper_->addHandler(1, &t);
      std::vector<unsigned> value(kIds + 1, 0);
      for (Object* o : t.objects()) {
        zl::message m;
        o->save(m, STORE_FLAGS);
        value[o->id()] = m.get(kValue, 0u);
      }
      for (unsigned n = 1;; ++n) {
        unsigned id = 1 + crng() % kIds;
        unsigned v = (seed % 1000) * 100000 + n;  // never 0, never repeated
        zl::message r;
        if (!t.find(id)) {
          unsigned free = 0;
          if (!t.freeId(free)) _exit(5);
          id = free;
          r = command(CMD_ADDOBJ, rec(v, crng() % 5000));
          if (r.get(STD_ID, 0u) != id) _exit(3);
        } else if (crng() % 5 == 0) {
          zl::message rm;
          rm.set(STD_ID, id);
          r = command(CMD_REMOVEOBJ, rm);
          v = 0;
        } else {
          zl::message set = rec(v, crng() % 5000);
          set.set(STD_ID, id);
          r = command(CMD_SETOBJ, set);
        }
        if (zl::isError(r)) _exit(3);
        unsigned msg[2] = {id, v};
        if (write(fds[1], msg, sizeof msg) != ssize_t(sizeof msg)) _exit(4);
      }
    }
    close(fds[1]);
    usleep(rng() % 8000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
    unsigned buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      ASSERT_EQ(n % 8, 0);
      for (ssize_t i = 0; i < n / 4; i += 2) confirmed[buf[i]] = buf[i + 1];
    }
    close(fds[0]);

    bool damaged = true;
    std::map<unsigned, unsigned> disk = onDisk(&damaged);
    ASSERT_FALSE(damaged) << "round " << rounds;
    unsigned differing = 0;
    for (unsigned id = 1; id <= kIds; ++id) {
      unsigned got = disk.count(id) ? disk[id] : 0;
      if (got != confirmed[id]) ++differing;
      confirmed[id] = got;  // the next writer starts from the file
    }
    ASSERT_LE(differing, 1u) << "round " << rounds;
  }
  EXPECT_GT(rounds, 5);
}

}  // namespace
