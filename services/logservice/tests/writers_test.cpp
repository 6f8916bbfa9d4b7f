// Programs' log streams against the real logservice: many writers, a
// service that is killed and started again, lines counted in the service's
// memory buffer.
#include "services/logservice/tests/service_helpers.h"

#include <stdio.h>

namespace {

using lstest::waitFor;

const unsigned kTopic = 14;
const unsigned kTopics[] = {kTopic, 0};

std::string numbered(int w, int i) {
  char buf[96];
  snprintf(buf, sizeof buf, "writer %d line %06d with some text to make it look real", w, i);
  return buf;
}

class Writers : public lstest::ServiceFixture {
 protected:
  // A memory action "q" for `lines` lines and a rule that sends kTopic to it.
  void route(unsigned lines) {
    zl::message a;
    a.set(zl::string_id(1), "q");
    a.set(zl::u32_id(2), 0u);
    a.set(zl::u32_id(3), lines);
    unsigned action = add(1, a);
    ASSERT_NE(action, 0xffffffffu) << zl::getError(last_).c_str();
    ASSERT_NE(add(2, rule({kTopic}, action)), 0xffffffffu) << zl::getError(last_).c_str();
  }

  // Ends the service at once, as a crash would.
  void crash() {
    crashed_ = std::chrono::steady_clock::now();
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Starts it again; the milliseconds it was away.
  long startAgain() {
    unlink((root_ + "/ram/logsocket").c_str());
    unlink((root_ + "/ram/zlbus/3").c_str());
    delete loop_;  // its bus connection went with the service
    loop_ = nullptr;
    start();
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - crashed_)
                    .count());
  }
  std::chrono::steady_clock::time_point crashed_;

  // Lines stored so far, found by asking for line ids (they count from 0,
  // and only "q" takes lines here) instead of listing them all.
  unsigned storedCount() {
    auto has = [&](unsigned id) {
      zl::message m;
      m.set(STD_ID, id);
      return !zl::isError(ask(4, CMD_GETOBJ, m));
    };
    if (!has(0)) return 0;
    unsigned lo = 0, hi = 1;  // has(lo), and hi is to be probed
    while (has(hi)) {
      lo = hi;
      hi *= 2;
    }
    while (hi - lo > 1) {
      unsigned mid = lo + (hi - lo) / 2;
      (has(mid) ? lo : hi) = mid;
    }
    return lo + 1;
  }

  // Waits until the count of stored lines stays the same for 300 ms.
  unsigned settledCount(int ms) {
    unsigned last = storedCount();
    for (int waited = 0; waited < ms; waited += 300) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      unsigned now = storedCount();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // Stored lines of "q" per writer (the number after "writer "), each in the
  // order stored; the notices "N log lines dropped" are counted in `noticed`.
  std::vector<std::vector<std::string>> byWriter(int writers, long* noticed) {
    std::vector<std::vector<std::string>> out(writers);
    *noticed = 0;
    for (const std::string& l : lines("q")) {
      int w;
      long n;
      char word[16];
      if (sscanf(l.c_str(), "writer %d line", &w) == 1 && w >= 0 && w < writers)
        out[w].push_back(l);
      else if (sscanf(l.c_str(), "%ld log lines dropp%15s", &n, word) == 2)
        *noticed += n;
      else
        ADD_FAILURE() << "unexpected line: " << l;
    }
    return out;
  }

  // Forks `writers` processes that each write `total` lines through
  // zl::lstream, `burst` at a time with `pauseMs` between bursts.
  void runWriters(int writers, int total, int burst, int pauseMs) {
    std::vector<pid_t> kids;
    for (int w = 0; w < writers; ++w) {
      pid_t p = fork();
      if (p == 0) {
        zl::lstream::reconnectNow();
        {
          zl::lstream log(kTopics);
          for (int i = 0; i < total; ++i) {
            log << numbered(w, i).c_str() << endl;
            if (pauseMs && (i + 1) % burst == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
          }
        }
        _exit(0);
      }
      kids.push_back(p);
    }
    for (pid_t p : kids) waitpid(p, nullptr, 0);
  }
};

TEST_F(Writers, EightWritersInBurstsTheServiceKeepsUpWithLoseNothing) {
  start();
  const int writers = 8, total = 4000;
  route(writers * total + 100);
  // Bursts of 500 lines (about 30 KB) are more than the socket takes at once.
  runWriters(writers, total, 500, 20);
  ASSERT_TRUE(waitFor([&] { return storedCount() >= unsigned(writers * total); }, 20000))
      << storedCount() << " lines";
  long noticed;
  auto got = byWriter(writers, &noticed);
  EXPECT_EQ(noticed, 0);
  for (int w = 0; w < writers; ++w) {
    ASSERT_EQ(got[w].size(), unsigned(total)) << "writer " << w;
    for (int i = 0; i < total; ++i) ASSERT_EQ(got[w][i], numbered(w, i));
  }
}

TEST_F(Writers, FloodingWritersLoseOnlyLinesTheyAreToldAbout) {
  start();
  const int writers = 8, total = 10000;
  route(writers * total + 1000);
  runWriters(writers, total, 0, 0);
  settledCount(10000);
  long noticed = 0;
  auto got = byWriter(writers, &noticed);
  long kept = 0;
  for (auto& g : got) kept += g.size();
  EXPECT_EQ(kept + noticed, long(writers) * total) << kept << " kept, " << noticed << " noticed";
  for (int w = 0; w < writers; ++w) {
    // Each writer's lines that arrived are in order.
    int next = 0;
    for (const std::string& l : got[w]) {
      int i = -1;
      sscanf(l.c_str(), "writer %*d line %d", &i);
      ASSERT_GE(i, next) << l;
      ASSERT_EQ(l, numbered(w, i));
      next = i + 1;
    }
  }
}

TEST_F(Writers, AKilledServiceStartedAgainLosesNoLineWrittenMeanwhile) {
  start();
  route(10000);
  zl::lstream::reconnectNow();
  zl::lstream log(kTopics);
  for (int i = 0; i < 100; ++i) log << numbered(0, i).c_str() << endl;
  ASSERT_TRUE(waitFor([&] { return lines("q").size() == 100; })) << output();

  crash();
  // Written while the service is away, a millisecond apart.
  for (int i = 0; i < 20; ++i) {
    log << numbered(1, i).c_str() << endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  long away = startAgain();
  // Written at once after the restart, before the stream found the service.
  for (int i = 0; i < 300; ++i) log << numbered(2, i).c_str() << endl;
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back(numbered(1, i));
  for (int i = 0; i < 300; ++i) want.push_back(numbered(2, i));
  // The memory buffer went with the old process: the new one holds exactly
  // what was written since the kill.
  // The test's loop runs between the looks, as a program's would.
  ASSERT_TRUE(waitFor(
      [&] {
        lstest::pumpUntil(loop_->runner(), [] { return false; }, 20);
        return lines("q").size() >= want.size();
      },
      3000))
      << lines("q").size() << " lines, service away " << away << " ms\n" << output();
  EXPECT_EQ(lines("q"), want);
}

}  // namespace
