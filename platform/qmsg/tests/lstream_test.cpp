// Log streams against a fake logging service on the log socket of a
// temporary runtime root: the records are checked byte for byte.
#include "platform/qmsg/lstream.h"

#include "core/sstream.h"
#include "platform/qmsg/looper.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes u16s(std::initializer_list<unsigned> words) {
  Bytes b;
  for (unsigned w : words) {
    b.push_back((unsigned char)(w & 0xff));
    b.push_back((unsigned char)(w >> 8));
  }
  return b;
}

Bytes textRecord(unsigned id, const std::string& text) {
  Bytes b = u16s({unsigned(4 + text.size()), id});
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

Bytes subscribeRecord(unsigned id, std::initializer_list<unsigned> topics) {
  Bytes b = u16s({unsigned(8 + 2 * topics.size()), 0, 0, id});
  Bytes t = u16s(topics);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

const unsigned kInfo[] = {64, 1, 0};

class StalledReader;
bool waitLines(StalledReader& r, unsigned afters);
const unsigned kDebug[] = {64, 5, 6, 0};

class LogSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lstream_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    mkdir((root_ + "/ram").c_str(), 0755);
    zl::lstream::reconnectNow();
  }
  void TearDown() override {
    closeServer();
    zl::lstream::reconnectNow();
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    unsetenv("OMBRELIX_ROOT");
  }

  void listen() {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::string path = root_ + "/ram/logsocket";
    unlink(path.c_str());
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
  }
  void closeServer() {
    if (conn_ >= 0) close(conn_);
    if (listener_ >= 0) close(listener_);
    conn_ = listener_ = -1;
  }
  // Accepts the client's connection (waits at most 1 s); false when none.
  bool accept(int ms = 1000) {
    pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    if (conn_ >= 0) close(conn_);
    conn_ = ::accept(listener_, nullptr, nullptr);
    return conn_ >= 0;
  }
  // Everything the client has sent so far (waits up to `ms` for the first byte).
  Bytes received(int ms = 300) {
    Bytes out;
    unsigned char buf[8192];
    while (true) {
      pollfd p = {conn_, POLLIN, 0};
      if (poll(&p, 1, out.empty() ? ms : 20) != 1) break;
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void notify(unsigned id, unsigned state) {
    Bytes b = u16s({6, id, state});
    ASSERT_EQ(send(conn_, b.data(), b.size(), 0), ssize_t(b.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::string root_;
  int listener_ = -1;
  int conn_ = -1;
};

TEST_F(LogSocket, SubscribesBeforeTheFirstTextAndUnsubscribesAtTheEnd) {
  listen();
  unsigned infoId, debugId;
  {
    zl::lstream info(kInfo);
    zl::lstream debug(kDebug);
    infoId = info.rdbuf() ? static_cast<zl::lstreambuf*>(info.rdbuf())->subscriptionId() : 0;
    debugId = static_cast<zl::lstreambuf*>(debug.rdbuf())->subscriptionId();
    ASSERT_NE(infoId, 0u);
    ASSERT_NE(debugId, 0u);
    ASSERT_NE(infoId, debugId);

    info << "hello " << 42 << endl;
    ASSERT_TRUE(accept());
    EXPECT_EQ(received(), cat({subscribeRecord(infoId, {64, 1}), textRecord(infoId, "hello 42")}));

    // Several lines in one flush go in one record; only the last '\n' is
    // dropped, so "c\n\n" still ends with an empty line.
    info << "a\nb" << flush;
    info << "c\n\n" << flush;
    // A flush with nothing written sends nothing; a bare endl is an empty line.
    info << flush;
    info << endl;
    EXPECT_EQ(received(), cat({textRecord(infoId, "a\nb"), textRecord(infoId, "c\n"), textRecord(infoId, "")}));

    debug << "x" << endl;
    info << "y" << endl;
    EXPECT_EQ(received(), cat({subscribeRecord(debugId, {64, 5, 6}), textRecord(debugId, "x"),
                               textRecord(infoId, "y")}));
    // Text left unflushed goes out when the stream ends.
    debug << "tail";
  }
  EXPECT_EQ(received(), cat({textRecord(debugId, "tail"), u16s({8, 0, 1, debugId}), u16s({8, 0, 1, infoId})}));
}

TEST_F(LogSocket, LongTextIsCutIntoRecordsOfAtMost2000Bytes) {
  listen();
  zl::lstream info(kInfo);
  unsigned id = static_cast<zl::lstreambuf*>(info.rdbuf())->subscriptionId();
  std::string line1(1500, 'a'), line2(1200, 'b'), huge(4500, 'c');
  info << line1.c_str() << "\n" << line2.c_str() << endl;
  ASSERT_TRUE(accept());
  // Cut at the line feed, which is not sent.
  EXPECT_EQ(received(), cat({subscribeRecord(id, {64, 1}), textRecord(id, line1), textRecord(id, line2)}));
  // No line feed near the limit: cut at 1996 text bytes.
  info << huge.c_str() << endl;
  EXPECT_EQ(received(), cat({textRecord(id, huge.substr(0, 1996)), textRecord(id, huge.substr(1996, 1996)),
                             textRecord(id, huge.substr(3992))}));
}

TEST_F(LogSocket, OffNoticeMutesTheStreamUntilTheOnNotice) {
  listen();
  ostringstream echo;
  zl::lstream info(kInfo, &echo);
  zl::lstream other(kDebug);
  unsigned id = static_cast<zl::lstreambuf*>(info.rdbuf())->subscriptionId();
  unsigned otherId = static_cast<zl::lstreambuf*>(other.rdbuf())->subscriptionId();
  info << "first" << endl;
  other << "o1" << endl;
  ASSERT_TRUE(accept());
  received();
  EXPECT_FALSE(info.muted());

  notify(id, 1);
  EXPECT_TRUE(info.muted());
  EXPECT_FALSE(other.muted());
  info << "unwanted" << endl;
  other << "o2" << endl;
  EXPECT_EQ(received(), textRecord(otherId, "o2"));

  notify(id, 0);
  EXPECT_FALSE(info.muted());
  info << "wanted" << endl;
  EXPECT_EQ(received(), textRecord(id, "wanted"));
  // The echo got every line, muted or not.
  EXPECT_STREQ(echo.str().c_str(), "first\nunwanted\nwanted\n");
}

TEST_F(LogSocket, LinesWaitForTheServiceAndTriesStartAt10msThenBackOff) {
  ostringstream echo;
  zl::lstream info(kInfo, &echo);
  unsigned id = static_cast<zl::lstreambuf*>(info.rdbuf())->subscriptionId();
  info << "early 1" << endl;  // no socket: queued, echo still written
  info << "early 2" << endl;
  EXPECT_FALSE(info.muted());
  listen();
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  info << "now" << endl;  // the second try, 10 ms after the first, is due
  ASSERT_TRUE(accept());
  EXPECT_EQ(received(), cat({subscribeRecord(id, {64, 1}), textRecord(id, "early 1"),
                             textRecord(id, "early 2"), textRecord(id, "now")}));
  EXPECT_STREQ(echo.str().c_str(), "early 1\nearly 2\nnow\n");

  // The service goes away and is back 30 ms later: nothing is lost, and the
  // stream subscribes anew on the new connection.
  closeServer();
  info << "gone" << endl;
  info << "gone too" << endl;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  listen();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  info << "back" << endl;
  ASSERT_TRUE(accept());
  EXPECT_EQ(received(), cat({subscribeRecord(id, {64, 1}), textRecord(id, "gone"), textRecord(id, "gone too"),
                             textRecord(id, "back")}));

  // A long absence: the tries thin out (10, 20, 40 ... ms apart, at about
  // 0, 10, 30, 70, 150, 310, 630, 1270 ms), so a socket that appears at
  // 700 ms is not found before the try near 1270 ms.
  closeServer();
  auto t0 = std::chrono::steady_clock::now();
  auto at = [&](int ms) { std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms)); };
  Bytes want = subscribeRecord(id, {64, 1});
  for (int ms = 0; ms < 1000; ms += 5) {
    if (ms == 700) listen();
    at(ms);
    std::string text = "away " + std::to_string(ms);
    info << text.c_str() << endl;
    want = cat({want, textRecord(id, text)});
  }
  EXPECT_FALSE(accept(0));
  at(1500);
  info << "found" << endl;
  ASSERT_TRUE(accept());
  // Every line of the absence waited in the queue.
  EXPECT_EQ(received(), cat({want, textRecord(id, "found")}));
}

TEST_F(LogSocket, ABrokenNoticeFromTheServiceDropsTheConnectionOnly) {
  listen();
  zl::lstream info(kInfo);
  unsigned id = static_cast<zl::lstreambuf*>(info.rdbuf())->subscriptionId();
  info << "one" << endl;
  ASSERT_TRUE(accept());
  received();
  Bytes junk = u16s({9, id, 1});
  ASSERT_EQ(send(conn_, junk.data(), junk.size(), 0), ssize_t(junk.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(info.muted());
  info << "two" << endl;  // the connection was closed on the bad record
  Bytes rest = received(100);
  EXPECT_TRUE(rest.empty());
  // The line waited in the queue and goes out on the next connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  info << "three" << endl;
  ASSERT_TRUE(accept());
  EXPECT_EQ(received(), cat({subscribeRecord(id, {64, 1}), textRecord(id, "two"), textRecord(id, "three")}));
}

// A log socket reader that accepts every client but reads nothing until
// resume(); then it collects the text records of each connection.
class StalledReader {
 public:
  explicit StalledReader(int listener) : listener_(listener), thread_([this] { run(); }) {}
  ~StalledReader() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  void resume() { reading_ = true; }
  // Texts per connection, in the order of the accepts.
  std::vector<std::vector<std::string>> texts() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }
  unsigned lines() {
    std::lock_guard<std::mutex> g(mu_);
    unsigned n = 0;
    for (auto& t : texts_) n += t.size();
    return n;
  }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> p = {{listener_, POLLIN, 0}};
      if (reading_)
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 10) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          std::lock_guard<std::mutex> g(mu_);
          fds_.push_back(fd);
          in_.emplace_back();
          texts_.emplace_back();
        }
      }
      for (unsigned i = 1; i < p.size(); ++i)
        if (p[i].revents & (POLLIN | POLLHUP)) read(i - 1);
    }
  }
  void read(unsigned c) {
    unsigned char buf[65536];
    ssize_t n = recv(fds_[c], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    std::lock_guard<std::mutex> g(mu_);
    Bytes& in = in_[c];
    in.insert(in.end(), buf, buf + n);
    size_t at = 0;
    while (in.size() - at >= 4) {
      unsigned len = in[at] | (in[at + 1] << 8);
      if (len < 4 || in.size() - at < len) break;
      if (in[at + 2] | in[at + 3]) texts_[c].emplace_back(in.begin() + at + 4, in.begin() + at + len);
      at += len;
    }
    in.erase(in.begin(), in.begin() + at);
  }

  int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<Bytes> in_;
  std::vector<std::vector<std::string>> texts_;
  std::thread thread_;
};

std::string numbered(int i) {
  char buf[80];
  snprintf(buf, sizeof buf, "line %06d of a writer that floods the log socket", i);
  return buf;
}

// What one writer's connection must hold when it wrote `total` numbered
// lines and then the lines in `after`: numbered lines in order, where each
// gap is announced by one notice "N log lines dropped" that takes the place
// of the N lines missing. Returns the numbered lines that arrived.
int checkWriter(const std::vector<std::string>& got, int total, const std::vector<std::string>& after) {
  int next = 0, kept = 0;
  size_t at = 0;
  for (; at < got.size() && next < total; ++at) {
    unsigned n;
    char rest[64];
    if (got[at] == numbered(next)) {
      ++next;
      ++kept;
    } else if (sscanf(got[at].c_str(), "%u log lines droppe%63s", &n, rest) == 2 &&
               got[at] == std::to_string(n) + " log lines dropped" && n > 0) {
      next += int(n);
    } else {
      ADD_FAILURE() << "line " << at << " is \"" << got[at] << "\", expected line " << next;
      return kept;
    }
  }
  EXPECT_EQ(next, total);
  EXPECT_EQ(std::vector<std::string>(got.begin() + at, got.end()), after);
  return kept;
}

TEST_F(LogSocket, AStalledReaderLosesOnlyWhatTheQueueCannotHoldAndIsToldHowMuch) {
  listen();
  StalledReader reader(listener_);
  const int total = 20000;  // 1.3 MB: more than the socket and the queue hold
  {
    zl::lstream info(kInfo);
    for (int i = 0; i < total; ++i) info << numbered(i).c_str() << endl;
    reader.resume();
    // The loop would do this before it sleeps.
    for (int i = 0; i < 500 && zl::lstream::sendQueued() >= 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zl::lstream::sendQueued(), -1);
    info << "after" << endl;
  }
  ASSERT_TRUE(waitLines(reader, 1));
  auto texts = reader.texts();
  ASSERT_EQ(texts.size(), 1u);
  int kept = checkWriter(texts[0], total, {"after"});
  // The queue held 256 KiB beyond what the socket took.
  EXPECT_GT(kept * int(numbered(0).size() + 4), 256 * 1024);
  EXPECT_LT(kept, total);
}

TEST_F(LogSocket, TheLoopSendsTheQueueAsRoomReturnsWithoutAnotherLine) {
  listen();
  StalledReader reader(listener_);
  zl::Looper loop;
  zl::lstream info(kInfo);
  const int total = 3000;  // 165 KB: far more than the socket takes at once
  for (int i = 0; i < total; ++i) info << numbered(i).c_str() << endl;
  reader.resume();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reader.lines() < unsigned(total) && std::chrono::steady_clock::now() < end) loop.runner().runOnce(50);
  auto texts = reader.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(checkWriter(texts[0], total, {}), total);
}

TEST_F(LogSocket, EightWritersOnAStalledReaderEachLoseOnlyWhatTheirQueueCannotHold) {
  listen();
  const int writers = 8, total = 12000;
  // The writers are forked before the reader's thread exists (a child forked
  // while another thread holds an allocator lock can hang), and wait for the
  // end of the pipe to start.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> kids;
  for (int w = 0; w < writers; ++w) {
    pid_t p = fork();
    if (p == 0) {
      close(go[1]);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      zl::lstream::reconnectNow();
      {
        zl::lstream info(kInfo);
        for (int i = 0; i < total; ++i) info << numbered(i).c_str() << endl;
        // Room comes back while the writer still writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        info << "after" << endl;
      }  // the last stream's end sends what is still queued
      _exit(0);
    }
    kids.push_back(p);
  }
  close(go[0]);
  StalledReader reader(listener_);
  close(go[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  reader.resume();
  bool all = waitLines(reader, writers);
  for (pid_t p : kids) {
    int st = 0;
    for (int i = 0; i < 3000 && waitpid(p, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(p, &st, WNOHANG) == 0) {
      ADD_FAILURE() << "writer " << p << " did not end";
      kill(p, SIGKILL);
      waitpid(p, &st, 0);
    }
  }
  auto texts = reader.texts();
  ASSERT_TRUE(all);
  ASSERT_EQ(texts.size(), unsigned(writers));
  for (int w = 0; w < writers; ++w) {
    SCOPED_TRACE(w);
    int kept = checkWriter(texts[w], total, {"after"});
    // At least a full queue (less one record) arrived.
    EXPECT_GT(kept * int(numbered(0).size() + 4), 256 * 1024 - 2000);
  }
}

// Waits until `afters` connections ended with the line "after".
bool waitLines(StalledReader& r, unsigned afters) {
  for (int i = 0; i < 1000; ++i) {
    unsigned n = 0;
    for (auto& t : r.texts()) n += !t.empty() && t.back() == "after";
    if (n >= afters) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace
