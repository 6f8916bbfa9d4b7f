// Automatic store off: AMap and AHolder changes stay queued in memory until
// the program asks for the write, so a process that ends without that write
// leaves the file as it was at the last write.
#include <sys/wait.h>
#include <unistd.h>

#include "platform/qbox/aholder.h"
#include "platform/qbox/amap.h"
#include "platform/qbox/tests/fixture.h"
#include "platform/qmsg/store.h"

namespace {

using tabletest::fields;
using tabletest::kValue;

const char* kTable = "/zelu/store/deferred/table";
const char* kHolder = "/zelu/store/deferred/holder";

class DeferredStore : public tabletest::TableFixture {
 protected:
  // Runs `work` in a child process that ends with _exit (no destructors, so
  // nothing is written on the way out).
  template <class F>
  void inChild(F work) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      work();
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // The values of the records on disk, by id.
  std::vector<std::pair<unsigned, unsigned>> onDisk(const char* path) {
    zl::Store s(path);
    std::vector<std::pair<unsigned, unsigned>> out;
    for (unsigned id : s.ids()) out.push_back({id, s.get(id).get(kValue, 0u)});
    return out;
  }
};

TEST_F(DeferredStore, TableChangesWaitForTheFlush) {
  typedef std::vector<std::pair<unsigned, unsigned>> Recs;
  struct Step {
    const char* what;
    bool flush;
    Recs disk;  // file content after the step
  };
  // Every step runs in a fresh process over the file the previous one left.
  inChild([] {
    AMap t(kTable);
    t.init();
    t.setAutoStore(false);
    Object* a = t.createObject();
    a->load(fields("a", 1), 0);
    t.add(a);
    Object* b = t.createObject();
    b->load(fields("b", 2), 0);
    t.add(b);
    t.flushStore();
  });
  EXPECT_EQ(onDisk(kTable), (Recs{{1, 1}, {2, 2}}));

  Step steps[] = {
      {"change, add and remove, no flush: file as before", false, Recs{{1, 1}, {2, 2}}},
      {"the same with the flush: all three written", true, Recs{{1, 9}, {3, 3}}},
  };
  for (const Step& s : steps) {
    inChild([&] {
      AMap t(kTable);
      t.init();
      t.setAutoStore(false);
      Object* a = t.find(1);
      a->load(fields("a", 9), 0);
      t.changed(a);
      Object* c = t.createObject();
      c->load(fields("c", 3), 0);
      t.addWithId(c, 3);
      t.remove(t.find(2));
      if (s.flush) t.flushStore();
      _exit(0);
    });
    EXPECT_EQ(onDisk(kTable), s.disk) << s.what;
  }
}

TEST_F(DeferredStore, HolderSetWaitsForTheFlush) {
  typedef std::vector<std::pair<unsigned, unsigned>> Recs;
  for (bool flush : {false, true}) {
    inChild([&] {
      AHolder h(kHolder);
      h.init();
      h.setAutoStore(false);
      zl::message set;
      set.set(kValue, 42u);
      if (zl::isError(h.cmdSet(set))) _exit(3);
      if (h.cmdGet(zl::message()).get(kValue, 0u) != 42u) _exit(4);
      if (flush) h.flushStore();
      _exit(0);
    });
    Recs want = flush ? Recs{{0, 42}} : Recs{};
    EXPECT_EQ(onDisk(kHolder), want) << "flush " << flush;
  }
  // Automatic store on again writes what was queued at once.
  {
    AHolder h(kHolder);
    h.init();
    h.setAutoStore(false);
    zl::message set;
    set.set(kValue, 7u);
    h.cmdSet(set);
    EXPECT_EQ(onDisk(kHolder), (Recs{{0, 42}}));
    h.setAutoStore(true);
    EXPECT_EQ(onDisk(kHolder), (Recs{{0, 7}}));
  }
}

}  // namespace
