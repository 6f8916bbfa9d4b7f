// The interface store survives graphing killed in the middle of a store
// flush: many interfaces are sampled every period and written every 300 s;
// a watcher kills graphing (SIGKILL) the moment the flush starts writing.
// The store file is then the last whole write, byte for byte, graphing
// restarts from it with every interface's history as written, and its
// next flush writes whole again.
#include "services/graphing/tests/graphing_env.h"
#include "services/graphing/circle.h"
#include "platform/qmsg/store.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace graphtest;
using namespace graphing;

namespace {

const unsigned kIfaces = 2000;
const char* const kStoreDir = "/zelu/store/graphing/store";

// Watches the store directory: keeps a copy of every whole write of the
// interface store (the rename that ends it) and, once armed, kills the
// process as soon as the next write has put its first bytes into its
// temporary file.
class FlushWatcher {
 public:
  bool start(const std::string& dir) {
    dir_ = dir;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_MOVED_TO) < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  ~FlushWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  void arm(pid_t pid) { victim_ = pid; }
  // After a kill that came too late (the write was whole): the file as it
  // is now is the last whole write, and the watcher waits to be armed.
  void again() {
    std::lock_guard<std::mutex> g(mu_);
    last_ = readText(dir_ + "/ifaces");
    victim_ = 0;
    killed_ = false;
  }
  bool killed() const { return killed_; }
  unsigned writes() const { return writes_; }
  std::string lastWhole() {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

 private:
  void run() {
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += sizeof(inotify_event) + e->len;
        std::string name = e->len ? e->name : "";
        if ((e->mask & IN_MODIFY) && name == "ifaces.tmp" && victim_ > 0 && !killed_) {
          kill(victim_, SIGKILL);
          killed_ = true;
        } else if ((e->mask & IN_MOVED_TO) && name == "ifaces" && !killed_) {
          std::string text = readText(dir_ + "/ifaces");
          std::lock_guard<std::mutex> g(mu_);
          last_ = text;
          ++writes_;
        }
      }
    }
  }

  std::string dir_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, killed_{false};
  std::atomic<pid_t> victim_{0};
  std::atomic<unsigned> writes_{0};
  std::mutex mu_;
  std::string last_;
};

// In and Out of each day sample, in order.
typedef std::vector<std::pair<uint32_t, uint32_t>> Rates;

Rates ratesOf(const vector<uint32_t>* triples) {
  Rates out;
  if (triples)
    for (size_t i = 0; i + 2 < triples->size(); i += 3) out.push_back({(*triples)[i + 1], (*triples)[i + 2]});
  return out;
}

class StoreCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.startFakes();
  }
  zl::message ring(unsigned id) {
    zl::message m;
    m.set(K_RING_NAME, ("ether" + std::to_string(id)).c_str());
    m.set(K_RING_INDEX, RING_DAY);
    m.set(K_CLIENT, clientAddr("10.0.0.1"));
    return env.command(SERVICE, H_IFACE_DATA, C_IFACE_RING, m);
  }
  unsigned samples(unsigned id) {
    uint32_t n = ring(id).get(K_RING_COUNT, 0u);
    return n > 0x7fffffffu ? 0u : n;
  }
  // One period: every interface (the last one asked last) has `want`
  // samples.
  bool period(unsigned want) {
    env.advance(300);
    return waitFor([&] { return samples(kIfaces) >= want && samples(1) >= want; }, 20000);
  }

  Env env;
};

TEST_F(StoreCrash, KilledMidFlushKeepsTheLastWholeWrite) {
  ASSERT_TRUE(env.makeIfaces(kIfaces));
  env.startGraphing();
  ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, ruleFor("")), 0u);
  const std::string dir = env.root + kStoreDir;
  // The first counters prime the rings and the new items are written.
  ASSERT_TRUE(waitFor([&] { return fileExists(dir + "/ifaces"); }, 20000)) << env.log();
  ASSERT_TRUE(waitFor([&] { return env.countersAsked(kIfaces); }, 20000));
  FlushWatcher watch;
  ASSERT_TRUE(watch.start(dir));
  for (unsigned n = 1; n <= 3; ++n) ASSERT_TRUE(period(n)) << n << env.log();
  ASSERT_TRUE(waitFor([&] { return watch.writes() >= 2; })) << watch.writes();

  // The next flush dies in the middle: its temporary file stays behind. On
  // a loaded machine the kill may land only once that write is done; then
  // graphing starts again and a later flush is tried.
  const std::string tmp = dir + "/ifaces.tmp";
  struct stat st;
  bool midWrite = false;
  for (int attempt = 0; attempt < 3 && !midWrite; ++attempt) {
    watch.arm(env.graphing.pid());
    env.advance(300);
    ASSERT_TRUE(waitFor([&] { return watch.killed(); }, 20000)) << env.log();
    env.graphing.stop();
    midWrite = stat(tmp.c_str(), &st) == 0;
    if (midWrite) break;
    watch.again();
    unlink((env.root + "/graphing.log").c_str());
    env.startGraphing();
    ASSERT_TRUE(waitFor([&] { return env.log().find("Running...") != std::string::npos; })) << env.log();
    const unsigned writes = watch.writes();
    for (int n = 0; n < 4 && watch.writes() == writes; ++n) {
      env.advance(300);
      waitFor([&] { return watch.writes() > writes; });
    }
    ASSERT_GT(watch.writes(), writes) << env.log();
  }
  ASSERT_TRUE(midWrite) << "every kill came after the write";
  EXPECT_GT(st.st_size, 0);
  const std::string whole = watch.lastWhole();
  ASSERT_FALSE(whole.empty());
  EXPECT_TRUE(readText(dir + "/ifaces") == whole) << "the store is not the last whole write";

  // Every record is whole: four rings of whole triples, each interface's
  // own rate (100 x id bytes a second in, half of it out).
  std::vector<Rates> stored(kIfaces + 1);
  {
    zl::Store s("/zelu/store/graphing/store/ifaces");
    EXPECT_FALSE(s.damaged());
    ASSERT_EQ(s.size(), size_t(kIfaces));
    for (unsigned id = 1; id <= kIfaces; ++id) {
      zl::message rec = s.get(id);
      for (unsigned r = 0; r < RING_COUNT; ++r) {
        const vector<uint32_t>* a = rec.find(zl::u32_array_id(91 + r));
        ASSERT_TRUE(a) << id << " ring " << r + 1;
        ASSERT_EQ(a->size() % 3, 0u) << id << " ring " << r + 1;
      }
      stored[id] = ratesOf(rec.find(zl::u32_array_id(91)));
      ASSERT_GE(stored[id].size(), 1u) << id;
      for (const auto& x : stored[id]) ASSERT_EQ(x, std::make_pair(800u * id, 400u * id)) << id;
    }
  }

  // The restart loads that history for every interface.
  unlink((env.root + "/graphing.log").c_str());
  env.startGraphing();
  ASSERT_TRUE(waitFor([&] {
    return env.log().find("restored iface count: " + std::to_string(kIfaces)) != std::string::npos;
  }, 20000)) << env.log();
  for (unsigned id = 1; id <= kIfaces; id += (id < 10 || id > kIfaces - 10) ? 1 : 97) {
    zl::message r;
    ASSERT_TRUE(waitFor([&] { return (r = ring(id)).has(K_RING_DATA); })) << id;
    EXPECT_EQ(ratesOf(r.find(K_RING_DATA)), stored[id]) << id;
  }

  // It goes on: the next periods add to each history, and the next flush
  // (one store interval on) writes a whole store again.
  const unsigned had1 = unsigned(stored[1].size()), hadN = unsigned(stored[kIfaces].size());
  auto grown = [&] { return samples(kIfaces) > hadN && samples(1) > had1; };
  for (int n = 0; n < 3 && !grown(); ++n) {
    env.advance(300);
    waitFor(grown, 10000);
  }
  ASSERT_TRUE(grown()) << env.log();
  env.advance(300);
  ASSERT_TRUE(waitFor([&] {
    zl::Store s("/zelu/store/graphing/store/ifaces");
    return !s.damaged() && s.size() == kIfaces && ratesOf(s.get(kIfaces).find(zl::u32_array_id(91))).size() > hadN;
  }, 10000)) << "the history since the restart is not stored";
  EXPECT_FALSE(fileExists(dir + "/ifaces.tmp"));
}

}  // namespace
