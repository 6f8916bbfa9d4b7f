// Log streams against a fake logging service on the log socket of a
// temporary runtime root: the records are checked byte for byte.
#include "platform/qmsg/lstream.h"

#include "core/sstream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
  bool accept() {
    pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return false;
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

TEST_F(LogSocket, LinesAreDroppedWithoutTheSocketAndTheConnectionIsRetriedOncePerSecond) {
  ostringstream echo;
  zl::lstream info(kInfo, &echo);
  unsigned id = static_cast<zl::lstreambuf*>(info.rdbuf())->subscriptionId();
  info << "lost" << endl;  // no socket: dropped, echo still written
  EXPECT_FALSE(info.muted());
  listen();
  info << "too early" << endl;  // the last try was less than a second ago
  EXPECT_FALSE(accept());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  info << "now" << endl;
  ASSERT_TRUE(accept());
  EXPECT_EQ(received(), cat({subscribeRecord(id, {64, 1}), textRecord(id, "now")}));
  EXPECT_STREQ(echo.str().c_str(), "lost\ntoo early\nnow\n");

  // The service goes away: lines are dropped, and after a second the stream
  // connects again and subscribes anew on the new connection.
  closeServer();
  info << "gone" << endl;
  info << "gone too" << endl;
  listen();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  info << "back" << endl;
  ASSERT_TRUE(accept());
  EXPECT_EQ(received(), cat({subscribeRecord(id, {64, 1}), textRecord(id, "back")}));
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
  info << "two" << endl;  // connection closed on the bad record: dropped
  Bytes rest = received(100);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
