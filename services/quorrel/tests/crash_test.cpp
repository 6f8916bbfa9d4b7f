// quorrel killed with SIGKILL while users flood it with changes to a store
// table whose file is large enough that every save takes a while: after each
// restart the file loads whole (nothing set aside as damaged), every change
// that was answered is there with its exact data, and a change that was not
// answered is there whole or not at all.
#include <spawn.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/quorrel/tests/quorrel_env.h"

extern char** environ;

namespace {

using qtest::field;
using qtest::readText;
using qtest::waitFor;
using qtest::writeText;

// zcon against `root`, started with posix_spawn (the writers are threads,
// and a forked child of a threaded process must not allocate). True when it
// ran and exited 0; its output in `text`.
bool zconSpawned(const std::string& root, const std::vector<std::string>& args, const std::string& out,
                 std::string& text) {
  text.clear();
  std::vector<std::string> argv = {qtest::bin("zcon"), "--timeout", "10000"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::string rootEnv = "OMBRELIX_ROOT=" + root;
  std::vector<char*> e = {const_cast<char*>(rootEnv.c_str())};
  for (char** p = environ; *p; ++p)
    if (strncmp(*p, "OMBRELIX_ROOT=", 14) != 0) e.push_back(*p);
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  text = readText(out);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A store text that names its writer and step, long enough that the table's
// file takes a while to save.
std::string textOf(int writer, int step) {
  std::string t = "w" + std::to_string(writer) + "-" + std::to_string(step) + ":";
  while (t.size() < 24000) t += "0123456789abcdefghijklmnopqrstuvwxyz";
  return t;
}

// What a store item may hold after the crashes.
struct Expect {
  std::set<std::string> texts;  // the answered text, or the old and the new one of an unanswered set
};

struct Writer {
  int n = 0;
  std::string lastId;  // the writer's last item that was answered
};

// True once the table answers (the bus socket comes up before the tables).
bool tableUp(qtest::Side& s) {
  return waitFor([&] { return s.zcon({"163,1", "getall"}).find("error") == std::string::npos; }, 10000);
}

// id -> text of every item in a getall of the store table.
std::map<std::string, std::string> storeItems(qtest::Side& s) {
  std::map<std::string, std::string> items;
  std::string out = s.zcon({"163,1", "getall"});
  // Records are separated by empty lines; fields come in number order.
  std::string id, text;
  bool hasText = false;
  size_t at = 0;
  while (at <= out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) {
      if (!id.empty() && hasText) items[id] = text;
      id.clear();
      hasText = false;
      continue;
    }
    std::string v = field(line, "STD_ID u32");
    if (!v.empty()) id = v.substr(0, v.find(' '));
    v = field(line, "0x1002 str");
    if (v.size() >= 2) {
      text = v.substr(1, v.size() - 2);  // quoted
      hasText = true;
    }
  }
  return items;
}

TEST(QuorrelCrash, KilledMidWriteKeepsEveryAnsweredChange) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(netns::enterOwnNetns());
  char tmpl[] = "/tmp/quorrel-crash-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (!getenv("QUORREL_KEEP")) system(("rm -rf '" + dir + "'").c_str());
    }
  } cleanup{tmpl};
  qtest::Side s;
  s.name = "a";
  s.dir = std::string(tmpl) + "/a";
  s.root = s.dir + "/root";
  ASSERT_EQ(system(("mkdir -p '" + s.root + "/ram' '" + s.root + "/zelu/etc'").c_str()), 0);
  ASSERT_TRUE(s.startQuorrel()) << s.why;
  ASSERT_TRUE(tableUp(s));

  std::mutex mu;
  std::string trace;  // every change and kill, kept in the test's directory
  std::map<std::string, Expect> expect;  // by item id
  std::set<std::string> maybeAdded;      // texts of adds that were not answered
  const int kWriters = 4, kRounds = 8;
  std::vector<Writer> writers(kWriters);
  std::mt19937 rng(12345);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&, w] {
        Writer& me = writers[w];
        std::string out = s.file("zcon-" + std::to_string(w) + ".out");
        while (!stop) {
          int step = me.n++;
          std::string text = textOf(w, step);
          bool add = me.lastId.empty() || step % 2 == 0;
          if (add) {
            std::string r;
            zconSpawned(s.root, {"163,1", "add", "str:0x1002=" + text}, out, r);
            std::string id = field(r, "STD_ID u32");
            std::lock_guard<std::mutex> l(mu);
            trace += text.substr(0, text.find(':')) + " add -> " + id + "\n";
            if (id.empty()) {
              maybeAdded.insert(text);
              continue;
            }
            me.lastId = id.substr(0, id.find(' '));
            expect[me.lastId].texts = {text};
          } else {
            std::string r;
            bool ok = zconSpawned(s.root, {"163,1", "setobj", "STD_ID=" + me.lastId, "str:0x1002=" + text}, out, r);
            std::lock_guard<std::mutex> l(mu);
            trace += text.substr(0, text.find(':')) + " set " + me.lastId + (ok ? " ok" : " failed") + "\n";
            if (!ok || r.find("error") != std::string::npos) {
              expect[me.lastId].texts.insert(text);
              continue;
            }
            expect[me.lastId].texts = {text};
          }
          ++answered;
        }
      });
    // Some answered changes, then the kill at a point of no choosing.
    EXPECT_TRUE(waitFor([&] { return answered >= 8; }, 60000)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    s.killQuorrel();
    trace += "kill\n";
    stop = true;
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(s.startQuorrel()) << s.why;
    ASSERT_TRUE(tableUp(s)) << s.quorrelLog();
  }
  std::map<std::string, std::string> items = storeItems(s);
  writeText(s.file("trace"), trace);
  for (const auto& e : expect) {
    SCOPED_TRACE("item " + e.first);
    auto it = items.find(e.first);
    ASSERT_NE(it, items.end());
    std::string want;
    for (const std::string& t : e.second.texts) want += " " + t.substr(0, t.find(':'));
    EXPECT_EQ(e.second.texts.count(it->second), 1u) << it->second.substr(0, 40) << " wanted" << want;
  }
  for (const auto& it : items)
    if (!expect.count(it.first)) {
      EXPECT_EQ(maybeAdded.count(it.second), 1u) << it.second.substr(0, 40);
    }
  std::string file = s.path("/zelu/store/quorrel/store");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(stat((file + ".bad").c_str(), &st), 0) << "a store was set aside as damaged";
  EXPECT_EQ(s.quorrelLog().find("Store::load: "), std::string::npos) << s.quorrelLog();
}

}  // namespace
