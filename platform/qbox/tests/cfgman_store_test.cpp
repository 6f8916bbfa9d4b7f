// CfgMan's store file in its log form: a change appends its own records
// instead of rewriting the file, the file stays bounded, an older file is
// taken over, unfinished writes are dropped and damage is kept aside, and a
// writer killed with SIGKILL at any moment leaves a file that loads with
// every confirmed change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/qbox/cfgman.h"
#include "platform/qbox/tests/fixture.h"
#include "platform/qbox/tests/stamped_records.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"

namespace {

const char* kPath = "/zelu/store/cfglog";
const zl::u32_id kGen(0x10);   // config
const uint32_t kConfig[] = {kGen.tagged(), tabletest::kStampBody.tagged()};

// A record whose body bytes tell the generation they were written for.
zl::message rec(unsigned gen, size_t n) { return tabletest::stampedRecord(kGen, gen, n); }

CfgMan* newManager() {
  CfgMan* m = new CfgMan();
  m->mergeConfigIds(kConfig, 2);
  m->setStore(kPath, false);
  return m;
}

class CfgStoreTest : public tabletest::TableFixture {
 protected:
  std::string file() const { return root_ + kPath; }
  size_t fileSize() const {
    struct stat st;
    return stat(file().c_str(), &st) == 0 ? size_t(st.st_size) : 0;
  }
  // The file's inode: a whole rewrite (temp file, rename) changes it.
  ino_t inode() const {
    struct stat st;
    return stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string bytes() const {
    std::string out;
    int fd = open(file().c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fd);
    return out;
  }
  void setBytes(const std::string& b) {
    int fd = open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    close(fd);
  }
  // The generation of every record on disk, by id, read by a store of its own.
  std::map<unsigned, unsigned> onDisk(bool* damaged = nullptr) {
    return tabletest::stampsOnDisk(kPath, kGen, damaged);
  }
  unsigned addItem(CfgMan* m, unsigned gen, size_t n) {
    return m->cmdAddObj(rec(gen, n)).get(STD_ID, 0u);
  }
  zl::message setItem(CfgMan* m, unsigned id, unsigned gen, size_t n) {
    zl::message req = rec(gen, n);
    req.set(STD_ID, id);
    return m->cmdSetObj(req);
  }
};

// A change costs the bytes of the records it changes, not a rewrite of the
// whole file; replaced records are dropped again before they make up half of
// the file, and every version of the file reloads as the last change left it.
TEST_F(CfgStoreTest, AChangeAppendsItsRecordsAndTheFileStaysBounded) {
  const size_t kBig = 16 * 1024;
  CfgMan* m = newManager();
  attach(m);
  std::map<unsigned, unsigned> want;
  for (unsigned i = 0; i < 40; ++i) {
    unsigned id = addItem(m, 1, kBig);
    ASSERT_NE(id, 0u);
    want[id] = 1;
  }
  const size_t live = fileSize();
  ASSERT_GT(live, 40 * kBig);

  // A user set, then three scheduled updates applied in one pass.
  size_t before = fileSize();
  ino_t ino = inode();
  ASSERT_FALSE(zl::isError(setItem(m, 5, 2, kBig)));
  want[5] = 2;
  EXPECT_EQ(inode(), ino) << "a user set rewrote the file";
  EXPECT_GT(fileSize(), before + kBig);
  EXPECT_LT(fileSize(), before + 2 * kBig);
  before = fileSize();
  for (unsigned id : {7u, 8u, 9u}) {
    m->scheduleUpdate(id, rec(3, kBig), zl::message(), vector<uint32_t>(), zl::message());
    want[id] = 3;
  }
  for (int i = 0; i < 2000 && (m->updatesPending() || m->store().dirty()); ++i) looper_->runner().runOnce(5);
  EXPECT_EQ(inode(), ino) << "one pass of updates rewrote the file";
  EXPECT_GT(fileSize(), before + 3 * kBig);
  EXPECT_LT(fileSize(), before + 4 * kBig);
  EXPECT_EQ(onDisk(), want);

  // The same item changed again and again: the file never holds more than
  // one more file's worth of old versions.
  size_t largest = 0;
  for (unsigned g = 10; g < 200; ++g) {
    ASSERT_FALSE(zl::isError(setItem(m, 12, g, kBig)));
    if (fileSize() > largest) largest = fileSize();
  }
  want[12] = 199;
  EXPECT_LE(largest, 2 * live + 64 * 1024 + 2 * kBig);

  // A removal is appended too.
  zl::message rm;
  rm.set(STD_ID, 3u);
  ASSERT_FALSE(zl::isError(m->cmdRemoveObj(rm)));
  want.erase(3);
  bool damaged = true;
  EXPECT_EQ(onDisk(&damaged), want);
  EXPECT_FALSE(damaged);

  // A restarted manager finds every item as it was left.
  detach();
  delete m;
  m = newManager();
  std::map<unsigned, unsigned> loaded;
  for (CfgItem* it : m->items()) loaded[it->id()] = it->config().get(kGen, 0u);
  EXPECT_EQ(loaded, want);
  delete m;
}

// A file written by a store that rewrites itself whole (format version 1)
// is loaded as it is and carried over to the log form by the first change.
TEST_F(CfgStoreTest, AnOlderWholeFileIsTakenOver) {
  {
    zl::Store old(kPath);
    old.setAutoSave(false);
    for (unsigned id = 1; id <= 5; ++id) old.set(id, rec(id, 100 * id));
    ASSERT_TRUE(old.flush());
  }
  const std::string oldBytes = bytes();
  CfgMan* m = newManager();
  ASSERT_EQ(m->items().size(), 5u);
  EXPECT_EQ(m->find(4)->config().get(kGen, 0u), 4u);
  EXPECT_EQ(bytes(), oldBytes) << "nothing is written before a change";
  ASSERT_FALSE(zl::isError(setItem(m, 2, 20, 50)));
  ASSERT_FALSE(zl::isError(setItem(m, 3, 30, 50)));
  delete m;
  bool damaged = true;
  EXPECT_EQ(onDisk(&damaged), (std::map<unsigned, unsigned>{{1, 1}, {2, 20}, {3, 30}, {4, 4}, {5, 5}}));
  EXPECT_FALSE(damaged);
  struct stat st;
  EXPECT_NE(stat((file() + ".bad").c_str(), &st), 0);
}

// Three saves, then the file's bytes spoilt the ways a crash or a bad disk
// spoils them. A spoilt last save is an unfinished one: dropped, the file
// counts as whole, and the next change writes a clean file. Anything spoilt
// before it is damage: what came before stays, and the file is kept aside.
TEST_F(CfgStoreTest, UnfinishedSavesAreDroppedAndDamageIsKept) {
  typedef std::map<unsigned, unsigned> Recs;
  size_t s1, s2;
  {
    zl::Store s(kPath);
    s.setLog(true);
    s.setAutoSave(false);
    for (unsigned id = 1; id <= 3; ++id) s.set(id, rec(1, 300));
    ASSERT_TRUE(s.flush());
    s1 = fileSize();
    s.set(2, rec(2, 300));
    ASSERT_TRUE(s.flush());
    s2 = fileSize();
    s.set(3, rec(3, 300));
    s.remove(1);
    ASSERT_TRUE(s.flush());
  }
  const std::string good = bytes();
  ASSERT_GT(good.size(), s2 + 300);
  ASSERT_LT(s2 - s1, 400u) << "the second save was not appended";
  const Recs first{{1, 1}, {2, 1}, {3, 1}}, second{{1, 1}, {2, 2}, {3, 1}}, third{{2, 2}, {3, 3}};
  auto flip = [&](size_t at) {
    std::string b = good;
    b[at] = char(b[at] ^ 0x40);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
    Recs want;
    bool damage;
  } cases[] = {
      {"cut inside the last save's header", good.substr(0, s2 + 5), second, false},
      {"cut inside the last save's records", good.substr(0, good.size() - 3), second, false},
      {"last save garbled (a page never written)", flip(good.size() - 20), second, false},
      {"zeros after the last save (the length grew, the data never came)", good + std::string(5000, '\0'),
       third, false},
      {"a record of an earlier save garbled", flip(s2 - 20), first, true},
      {"an earlier save's header garbled", flip(s1 + 2), first, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setBytes(c.bytes);
    unlink((file() + ".bad").c_str());
    bool damaged = !c.damage;
    EXPECT_EQ(onDisk(&damaged), c.want);
    EXPECT_EQ(damaged, c.damage);
    // Loading wrote nothing.
    EXPECT_EQ(bytes(), c.bytes);
    // The next change leaves a clean file with it.
    CfgMan* m = newManager();
    ASSERT_EQ(m->items().size(), c.want.size());
    ASSERT_FALSE(zl::isError(setItem(m, 2, 9, 300)));
    delete m;
    Recs after = c.want;
    after[2] = 9;
    EXPECT_EQ(onDisk(&damaged), after);
    EXPECT_FALSE(damaged);
    struct stat st;
    EXPECT_EQ(stat((file() + ".bad").c_str(), &st) == 0, c.damage);
    if (c.damage) {
      EXPECT_EQ(c.bytes.size(), size_t(st.st_size));
    }
  }
}

// A writer is killed with SIGKILL at a random moment, again and again, and
// the file must then load undamaged with everything the writer had confirmed
// (through a pipe) and nothing that was never written. Two writers:
//   batches   : a store saving generation after generation of a table whose
//               records change size and number (appends, removals and the
//               whole rewrites that drop old versions); a save is all or
//               nothing, so every record holds one generation;
//   user sets : a CfgMan taking user sets, each written before it returns;
//               every record holds at least the generation confirmed for it.
TEST_F(CfgStoreTest, AWriterKilledAtAnyMomentLeavesAConfirmedWholeFile) {
  const unsigned kItems = 12;
  auto idsOf = [](unsigned gen) { return 6 + gen % 7; };  // records 1..n
  for (bool userSets : {false, true}) {
    SCOPED_TRACE(userSets ? "user sets" : "batches");
    unlink(file().c_str());
    {
      zl::Store s(kPath);
      s.setLog(true);
      s.setAutoSave(false);
      for (unsigned id = 1; id <= (userSets ? kItems : idsOf(0)); ++id) s.set(id, rec(0, 10));
      ASSERT_TRUE(s.flush());
    }
    std::vector<unsigned> confirmed(kItems + 1, 0);  // user sets: per id
    unsigned lastGen = 0;                           // batches
    std::mt19937 rng(userSets ? 77 : 78);
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0, killed = 0;
    while (rounds < 300 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1200)) {
      ++rounds;
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const unsigned from = userSets ? 0 : lastGen + 1;
      const unsigned seed = rng();
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        std::mt19937 crng(seed);
        if (userSets) {
          CfgMan* m = newManager();
          std::vector<unsigned> gen(kItems + 1, 0);
          for (unsigned id = 1; id <= kItems; ++id) gen[id] = m->find(id)->config().get(kGen, 0u);
          for (;;) {
            unsigned id = 1 + crng() % kItems;
            ++gen[id];
            if (zl::isError(setItem(m, id, gen[id], crng() % 6000))) _exit(3);
            unsigned msg[2] = {id, gen[id]};
            if (write(fds[1], msg, sizeof msg) != ssize_t(sizeof msg)) _exit(4);
          }
        }
        zl::Store s(kPath);
        s.setLog(true);
        s.setAutoSave(false);
        for (unsigned g = from;; ++g) {
          for (unsigned id = 1; id <= 12; ++id)
            if (id <= idsOf(g))
              s.set(id, rec(g, crng() % 6000));
            else
              s.remove(id);
          if (!s.flush()) _exit(3);
          if (write(fds[1], &g, sizeof g) != ssize_t(sizeof g)) _exit(4);
        }
      }
      close(fds[1]);
      usleep(rng() % 5000);
      kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
      ++killed;
      unsigned buf[256];
      ssize_t n;
      unsigned lastConfirmed = lastGen;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        ASSERT_EQ(n % (userSets ? 8 : 4), 0);
        if (userSets)
          for (ssize_t i = 0; i < n / 4; i += 2) confirmed[buf[i]] = buf[i + 1];
        else
          lastConfirmed = buf[n / 4 - 1];
      }
      close(fds[0]);

      bool damaged = true;
      std::map<unsigned, unsigned> disk = onDisk(&damaged);
      ASSERT_FALSE(damaged) << "round " << rounds;
      if (userSets) {
        ASSERT_EQ(disk.size(), size_t(kItems)) << "round " << rounds;
        for (unsigned id = 1; id <= kItems; ++id) {
          // At most the one set that was under way when the kill came.
          ASSERT_GE(disk[id], confirmed[id]) << "round " << rounds << " id " << id;
          ASSERT_LE(disk[id], confirmed[id] + 1) << "round " << rounds << " id " << id;
          confirmed[id] = disk[id];
        }
      } else {
        ASSERT_FALSE(disk.empty());
        unsigned g = disk.begin()->second;
        ASSERT_GE(g, lastConfirmed) << "round " << rounds;
        ASSERT_LE(g, lastConfirmed + 1) << "round " << rounds;
        std::map<unsigned, unsigned> want;
        for (unsigned id = 1; id <= idsOf(g); ++id) want[id] = g;
        ASSERT_EQ(disk, want) << "round " << rounds;
        lastGen = g;
      }
    }
    EXPECT_GT(killed, 20);
  }
}

}  // namespace
