// zl::Store: records, persistence, damaged files and crash-safety of saves.
#include "platform/qmsg/store.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/qmsg/root.h"

namespace {

// Drives zl::Store against real files below a temporary root, which StoreTest sets through
// OMBRELIX_ROOT and deletes afterwards. What was saved is checked by opening the same path with
// another Store or by comparing raw bytes, and damage is made by writing altered bytes back.
// crashLoop forks writers, kills them and loads what they left. Records from rec carry a number
// and a text, which lets the crash tests tie each text to the generation it was saved with.
const zl::u32_id kGen(1);
const zl::string_id kText(2);

zl::message rec(unsigned gen, const std::string& text) {
  zl::message m;
  m.set(kGen, gen);
  m.set(kText, string(text.c_str()));
  return m;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeRaw(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("OMBRELIX_ROOT");
  }
  // Gives the real location of a fixed path, for reading or damaging the file without going
  // through a store.
  std::string real(const char* fixed) { return std::string(zl::rootPath(fixed).c_str()); }

  std::string root_;
};

TEST_F(StoreTest, RecordsPersistInIdOrderAndDirectoriesAreCreated) {
  {
    zl::Store s("/zelu/store/deep/dir/t1");
    EXPECT_TRUE(s.isOpen());
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.set(7, rec(7, "seven")));
    // Ids go in out of order, so ids() below proves the sorting. It must be unsigned: compared as
    // signed numbers, 0xfffffffe would come before 0.
    EXPECT_TRUE(s.set(0xfffffffe, rec(2, "top")));
    EXPECT_TRUE(s.set(0, rec(0, "zero")));
    EXPECT_TRUE(s.set(7, rec(8, "seven again")));
    EXPECT_TRUE(s.set(3, rec(3, "three")));
    EXPECT_TRUE(s.remove(3));
    EXPECT_TRUE(s.remove(12345));  // absent: harmless
  }
  struct stat st;
  ASSERT_EQ(stat(real("/zelu/store/deep/dir/t1").c_str(), &st), 0);
  // A finished save leaves no temporary file beside the store.
  EXPECT_NE(stat(real("/zelu/store/deep/dir/t1.tmp").c_str(), &st), 0);

  zl::Store s("/zelu/store/deep/dir/t1");
  EXPECT_FALSE(s.damaged());
  vector<unsigned> ids = s.ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], 0u);
  EXPECT_EQ(ids[1], 7u);
  EXPECT_EQ(ids[2], 0xfffffffeu);
  EXPECT_EQ(s.get(7).get(kGen, 0u), 8u);
  EXPECT_STREQ(s.get(7).get(kText, string()).c_str(), "seven again");
  EXPECT_TRUE(s.get(3).max_length() <= 2);  // absent record reads as empty
  EXPECT_FALSE(s.has(3));
  unsigned next = 0;
  // The search runs upward from the given id: from 1 it finds 7. Above 0xfffffffe nothing is left,
  // so the second call fails instead of wrapping round to 0.
  ASSERT_TRUE(s.nextId(1, next));
  EXPECT_EQ(next, 7u);
  EXPECT_FALSE(s.nextId(0xffffffff, next));

  EXPECT_TRUE(s.clear());
  s.close();
  zl::Store again("/zelu/store/deep/dir/t1");
  EXPECT_TRUE(again.empty());
}

TEST_F(StoreTest, ManualSaveWritesOnlyOnFlushAndClose) {
  zl::Store s("/zelu/store/manual");
  s.setAutoSave(false);
  s.set(1, rec(1, "a"));
  EXPECT_TRUE(s.dirty());
  {
    // A second store sees only the file, so an empty one shows that the change is still in memory.
    zl::Store peek("/zelu/store/manual");
    EXPECT_TRUE(peek.empty());
  }
  EXPECT_TRUE(s.flush());
  EXPECT_FALSE(s.dirty());
  {
    zl::Store peek("/zelu/store/manual");
    EXPECT_EQ(peek.size(), 1u);
  }
  s.set(2, rec(2, "b"));
  s.close();
  zl::Store peek("/zelu/store/manual");
  EXPECT_EQ(peek.size(), 2u);
}

TEST_F(StoreTest, DamagedFileKeepsValidPrefixAndIsPreserved) {
  // A good file with three records, then damage applied to its bytes.
  {
    zl::Store s("/zelu/store/good");
    s.set(1, rec(1, "one"));
    s.set(2, rec(2, "two"));
    s.set(3, rec(3, "three"));
  }
  const std::string good = readAll(real("/zelu/store/good"));
  ASSERT_GT(good.size(), 8u);
  // Offset of record 3: header, then two records.
  auto recLen = [&](size_t off) {
    // A record is an 8-byte head, with the body length in bytes 4 to 7, low byte first, and then
    // the body. Two length bytes are enough for these short records: 0x10 0x01 would give 8 + 16 +
    // 256 = 280.
    return 8 + (unsigned char)good[off + 4] + ((unsigned char)good[off + 5] << 8);
  };
  size_t r2 = 8 + recLen(8), r3 = r2 + recLen(r2);

  // The head of record 3 stays intact and only its body is overwritten, so the length still fits
  // and it is the parsing that fails.
  std::string badBody = good.substr(0, r3 + 8) + std::string(good.size() - r3 - 8, '\xff');
  std::string hugeLen = good;
  // The four bytes make 0x7fffffff, far past the end of the file but still positive as a signed
  // number, so a test for negative lengths would not stop it.
  hugeLen[r3 + 4] = '\xff';
  hugeLen[r3 + 5] = '\xff';
  hugeLen[r3 + 6] = '\xff';
  hugeLen[r3 + 7] = '\x7f';
  struct Case {
    const char* name;
    std::string bytes;
    // Records that must survive: damage in record 3 keeps the two before it, damage in the header
    // keeps none.
    size_t kept;
  } cases[] = {
      {"garbage", "not a store file at all", 0},
      {"short header", "ZLS", 0},
      {"unknown version", std::string("ZLST\x09\0\0\0", 8), 0},
      {"truncated in record 3", good.substr(0, good.size() - 1), 2},
      {"cut inside a record header", good.substr(0, r3 + 3), 2},
      {"length past the end", hugeLen, 2},
      {"record that does not parse", badBody, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = real("/zelu/store/bad");
    writeRaw(path, c.bytes);
    // A copy from the row before would hold this name and push the new copy to a numbered one.
    unlink((path + ".bad").c_str());
    {
      zl::Store s("/zelu/store/bad");
      EXPECT_TRUE(s.damaged());
      EXPECT_EQ(s.size(), c.kept);
      if (c.kept) {
        EXPECT_STREQ(s.get(2).get(kText, string()).c_str(), "two");
      }
      // Nothing is written until something changes.
      EXPECT_EQ(readAll(path), c.bytes);
      EXPECT_TRUE(s.set(9, rec(9, "after")));
    }
    // The copy holds all the damaged bytes, not just the prefix that could be loaded.
    EXPECT_EQ(readAll(path + ".bad"), c.bytes);
    zl::Store s("/zelu/store/bad");
    EXPECT_FALSE(s.damaged());
    // The kept records plus id 9: three after a cut in record 3, one after garbage.
    EXPECT_EQ(s.size(), c.kept + 1);
  }
}

// Every damaged file found is kept, each under its own name: a later damage
// never replaces an earlier copy. Ten copies at most; later ones are not kept.
TEST_F(StoreTest, EveryDamagedFileKeepsItsOwnCopy) {
  const std::string path = real("/zelu/store/twice");
  // writeRaw creates no directories, and no store has been opened here to do it.
  ASSERT_TRUE(zl::ensureParentDirs(path.c_str()));
  // Twelve damaged files meet ten names: number 0 goes to .bad, 1 to 9 go to .bad.1 to .bad.9, and
  // 10 and 11 leave no copy.
  for (int i = 0; i < 12; ++i) {
    writeRaw(path, "damage " + std::to_string(i));
    zl::Store s("/zelu/store/twice");
    EXPECT_TRUE(s.damaged());
    // Saving must work in the last two rounds as well, when no name for a copy is free.
    EXPECT_TRUE(s.set(1, rec(1, "after")));
  }
  EXPECT_EQ(readAll(path + ".bad"), "damage 0");
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(readAll(path + ".bad." + std::to_string(i)), "damage " + std::to_string(i));
  struct stat st;
  EXPECT_NE(stat((path + ".bad.10").c_str(), &st), 0);
  zl::Store s("/zelu/store/twice");
  EXPECT_FALSE(s.damaged());
  EXPECT_EQ(s.size(), 1u);
}

TEST_F(StoreTest, UnboundStoreKeepsRecordsInMemory) {
  zl::Store s;
  EXPECT_FALSE(s.isOpen());
  EXPECT_TRUE(s.set(5, rec(5, "mem")));
  EXPECT_EQ(s.get(5).get(kGen, 0u), 5u);
  // With no file bound there is nothing to write, and that counts as success.
  EXPECT_TRUE(s.flush());
}

// A writer process saves generation after generation of a whole table; it is
// killed with SIGKILL at a random moment, and the store must then load
// undamaged with a consistent content. In whole-table mode every record holds
// the same generation; in per-record mode (automatic save on every set) the
// records hold generation g up to some id and g-1 after it.
void crashLoop(const std::string& root, bool perRecord) {
  const unsigned kRecords = 40;
  const auto budget = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  std::mt19937 rng(perRecord ? 1234 : 4321);
  unsigned lastGen = 0;
  {
    // A full table of generation 0 is saved first, so a writer killed before its first save still
    // leaves 40 records to find.
    zl::Store s("/zelu/store/crash");
    s.setAutoSave(false);
    for (unsigned id = 1; id <= kRecords; ++id) s.set(id, rec(0, ""));
    ASSERT_TRUE(s.flush());
  }
  int iterations = 0, killedMidway = 0;
  while (iterations < 400 && std::chrono::steady_clock::now() - start < budget) {
    ++iterations;
    const unsigned startGen = lastGen + 1;
    const unsigned seed = rng();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::mt19937 crng(seed);
      zl::Store s("/zelu/store/crash");
      s.setAutoSave(perRecord);
      for (unsigned g = startGen; g < startGen + 100000; ++g) {
        // Texts of 0 to 2999 bytes make the record lengths vary between saves. The letter follows
        // from the generation, 27 giving 'b', so a text paired with a neighbouring generation's
        // number is noticed.
        for (unsigned id = 1; id <= kRecords; ++id)
          s.set(id, rec(g, std::string(crng() % 3000, char('a' + g % 26))));
        if (!perRecord) s.flush();
      }
      _exit(0);
    }
    // Less than 4 ms, so a kill can come before the writer has opened the store or in the middle
    // of a save.
    usleep(rng() % 4000);
    kill(pid, SIGKILL);
    int status = 0;
    // The writer must be gone before its file is loaded and judged.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killedMidway;

    zl::Store s("/zelu/store/crash");
    ASSERT_FALSE(s.damaged()) << "iteration " << iterations;
    ASSERT_EQ(s.size(), kRecords) << "iteration " << iterations;
    unsigned first = s.get(1).get(kGen, 0u), prev = first;
    for (unsigned id = 1; id <= kRecords; ++id) {
      zl::message m = s.get(id);
      unsigned g = m.get(kGen, 0u);
      string text = m.get(kText, string());
      ASSERT_TRUE(text.size() == 0 || text.c_str()[0] == char('a' + g % 26));
      if (perRecord) {
        // Ids are written in rising order, so going up the table the generation may drop by one,
        // as in 9, 9, 8, 8, but it must not rise.
        ASSERT_TRUE(g == prev || g + 1 == prev) << "id " << id;
      } else {
        ASSERT_EQ(g, first) << "id " << id;
      }
      prev = g;
    }
    // Record 1 is the first to be written in a pass, so it shows the newest generation, which must
    // not fall behind the last round's.
    ASSERT_GE(first, lastGen);
    lastGen = first;
    // prev now holds the generation of the last record; a difference from the first means the kill
    // fell inside a pass.
    if (perRecord && first != prev) {
      // Level the table so the next writer starts from one generation.
      s.setAutoSave(false);
      for (unsigned id = 1; id <= kRecords; ++id) s.set(id, rec(lastGen, ""));
      ASSERT_TRUE(s.flush());
    }
  }
  // Without enough writers killed while running, the loop would prove nothing.
  EXPECT_GT(killedMidway, 10);
  (void)root;
}

TEST_F(StoreTest, WriterKilledAtRandomPointsLeavesWholeTables) { crashLoop(root_, false); }

TEST_F(StoreTest, WriterKilledAtRandomPointsLeavesConsistentRecords) { crashLoop(root_, true); }

}  // namespace
