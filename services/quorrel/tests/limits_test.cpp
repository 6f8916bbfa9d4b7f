// quorrel's limits against real clients: a peer that asks without ever
// reading its answers is cut off once the unsent output passes 4 MiB;
// connections that never finish the TLS handshake or the Init exchange take
// at most 64 places, and the places come back when they go; a Close with "configuration changed"
// reaches a connected peer when its listener's prefix no longer holds it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "services/quorrel/tests/quorrel_env.h"

namespace {

using qtest::countOf;
using qtest::field;
using qtest::readText;
using qtest::waitFor;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string firstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

// A plain TCP connection to side a's listener (-1 on failure).
int tcpTo(const std::string& addr4) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(54321);
  inet_pton(AF_INET, addr4.c_str(), &sa.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// True once the far end has ended the connection (end of stream or reset).
bool endedWithin(int s, int ms) {
  pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  ssize_t n = recv(s, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

// What the descriptors of a process point at, one a line.
std::string fdTargets(pid_t pid) {
  std::string out, dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 1024; ++fd) {
    char buf[256];
    ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    if (n > 0) out += std::to_string(fd) + " " + std::string(buf, size_t(n)) + "\n";
  }
  return out;
}

class Limits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qtest::pythonPeerUsable()) return;
    env = new qtest::Env;
    if (!env->setUp()) {
      why = env->why;
      return;
    }
    // Small socket buffers in this namespace (kestrad's side of the TCP
    // link), so the output a silent reader leaves unsent piles up in quorrel
    // rather than in the kernel.
    qtest::writeText("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 65536\n");
    std::string out =
        env->a.zcon({"163,2", "add", "msg:0x1101={u32:1=1,ip:3=10.53.0.0,u32:2=24}", "str:STD_NAME=lan"});
    connId = firstWord(field(out, "STD_ID u32"));
    if (connId.empty()) why = "conn item: " + out;
    bool up = waitFor([] { return has(env->a.quorrelLog(), "ListenSrc::start: "); }, 10000);
    serverKey = qtest::generatedKey(env->a);
    ready = why.empty() && up && serverKey.size() == 64;
    if (!ready && why.empty()) why = "listener: " + env->a.quorrelLog();
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (!env) GTEST_SKIP() << "needs root, python3-openssl and python3-cryptography";
    ASSERT_TRUE(ready) << why;
  }
  // One case of the peer with its own key; its output.
  std::string run(const std::string& kase, char seed, int ms = 30000) {
    std::string out = env->dir + "/limits-" + kase + "-" + seed + ".out";
    qtest::runIn(0, qtest::peerArgv(env->a.addr4, kase, seed, serverKey), {}, out, ms);
    return readText(out);
  }
  static inline qtest::Env* env = nullptr;
  static inline bool ready = false;
  static inline std::string why, serverKey, connId;
};

TEST_F(Limits, AReaderThatNeverReadsIsCutOffAtTheSendLimit) {
  size_t mark = env->a.quorrelLog().size();
  auto t0 = std::chrono::steady_clock::now();
  std::string out = run("flood", '1', 40000);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(has(out, "init ok")) << out;
  EXPECT_TRUE(has(out, " closed")) << out;
  // Every request the peer got in before the end is answered with 36 bytes:
  // the end came only after more than the limit was owed, and the peer
  // received far less than that.
  size_t at = out.find("sent "), d = out.find("drained ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_NE(d, std::string::npos) << out;
  double sent = atof(out.c_str() + at + 5), drained = atof(out.c_str() + d + 8);
  EXPECT_GT(sent * 36, 4.0 * (1 << 20)) << out;
  EXPECT_LT(drained, 4.0 * (1 << 20)) << out;
  std::string log = env->a.quorrelLog().substr(mark);
  EXPECT_TRUE(has(log, "Conn::close: send overflow")) << out;
  EXPECT_FALSE(has(log, "Conn::close: connection lost")) << out;
  EXPECT_TRUE(env->a.quorrel.running());
  // The service goes on serving, and the session let go of the connection:
  // the same key connects again.
  std::string again = run("good", '1');
  EXPECT_TRUE(has(again, "init ok")) << again;
  RecordProperty("flood_seconds", std::to_string(secs));
}

// 4 peers that finish TLS but never send Init and 60 plain TCP connections
// that never start TLS fill the 64 places.
TEST_F(Limits, HandshakesBeyondSixtyFourAreRefusedUntilTheyGo) {
  // One TLS session first: the bus links it opens (quorrel to kestrad,
  // kestrad to the certificate manager) stay and are no leak.
  run("unproven", '7');
  pid_t q = env->a.quorrel.pid(), k = env->a.kestrad.pid();
  int qFds = qtest::openFds(q), kFds = qtest::openFds(k);
  std::string qBefore = fdTargets(q), kBefore = fdTargets(k);
  size_t mark = env->a.quorrelLog().size();
  auto accepted = [&] { return countOf(env->a.quorrelLog(), "ListenSrc::start: accept ", mark); };
  qtest::Proc silent[4];
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(silent[i].start(0, qtest::peerArgv(env->a.addr4, "noinit", '8', serverKey), {},
                                env->dir + "/limits-noinit-" + std::to_string(i) + ".out"));
  ASSERT_TRUE(waitFor([&] { return countOf(env->a.quorrelLog(), "Conn::doInit\n", mark) == 4; }, 10000))
      << env->a.quorrelLog().substr(mark);
  // One at a time: the listener's backlog is 5, and a burst would wait for
  // SYN retries.
  std::vector<int> held;
  for (size_t i = 0; i < 60; ++i) {
    int s = tcpTo(env->a.addr4);
    ASSERT_GE(s, 0) << i;
    held.push_back(s);
    ASSERT_TRUE(waitFor([&] { return accepted() == 4 + i + 1; }, 10000)) << env->a.quorrelLog().substr(mark);
  }
  // The 65th is taken and closed at once; so is a real peer.
  int extra = tcpTo(env->a.addr4);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(endedWithin(extra, 5000));
  close(extra);
  std::string refused = run("good", '3');
  EXPECT_FALSE(has(refused, "init ok")) << refused;
  EXPECT_EQ(countOf(env->a.quorrelLog(), "ListenSrc::start: busy, refuse 10.53.0.1/32", mark), 2u);
  EXPECT_EQ(accepted(), 64u);
  // The silent peers go at their 5 s limit, and their places come back while
  // the 60 still wait for TLS.
  EXPECT_TRUE(waitFor([&] { return countOf(env->a.quorrelLog(), "Conn::close: init timeout", mark) == 4; }, 10000));
  std::string fifth = run("unproven", '9');
  EXPECT_TRUE(has(fifth, "closed")) << fifth;
  EXPECT_EQ(accepted(), 65u);
  for (int s : held) EXPECT_FALSE(endedWithin(s, 0));
  for (int s : held) close(s);
  EXPECT_TRUE(waitFor([&] { return countOf(env->a.quorrelLog(), "Conn::close: ", mark) >= 65; }, 10000))
      << env->a.quorrelLog().substr(mark);
  std::string out = run("good", '4');
  EXPECT_TRUE(has(out, "init ok")) << out;
  // Nothing is left behind in quorrel or in the TLS service.
  EXPECT_TRUE(waitFor([&] { return qtest::openFds(q) <= qFds && qtest::openFds(k) <= kFds; }, 10000))
      << "quorrel " << qtest::openFds(q) << " was " << qFds << ", kestrad " << qtest::openFds(k) << " was " << kFds
      << "\nquorrel before:\n" << qBefore << "now:\n" << fdTargets(q) << "kestrad before:\n" << kBefore << "now:\n"
      << fdTargets(k);
}

TEST_F(Limits, APeerLeftOutsideTheNewPrefixGetsConfigurationChanged) {
  qtest::Proc peer;
  std::string out = env->dir + "/limits-hold.out";
  ASSERT_TRUE(peer.start(0, qtest::peerArgv(env->a.addr4, "hold", '5', serverKey), {}, out));
  ASSERT_TRUE(waitFor([&] { return has(readText(out), "init ok"); }, 15000)) << readText(out);
  env->a.zcon({"163,2", "setobj", "STD_ID=" + connId, "msg:0x1101={u32:1=1,ip:3=10.53.0.2,u32:2=32}"});
  EXPECT_TRUE(waitFor([&] { return has(readText(out), "closed"); }, 10000)) << readText(out);
  EXPECT_TRUE(has(readText(out), "frame 0002 configuration changed")) << readText(out);
  env->a.zcon({"163,2", "setobj", "STD_ID=" + connId, "msg:0x1101={u32:1=1,ip:3=10.53.0.0,u32:2=24}"});
  std::string again = run("good", '5');
  EXPECT_TRUE(has(again, "init ok")) << again;
}

}  // namespace
