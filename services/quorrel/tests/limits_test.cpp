// quorrel's limits against real clients: a peer that asks without ever
// reading its answers is cut off once the unsent output passes 4 MiB;
// connections that never finish the TLS handshake or the Init exchange take
// at most 64 places, and a full house gives way to another source; a Close
// with "configuration changed" reaches a connected peer when its listener's
// prefix no longer holds it; keys nobody approved hold few sessions and
// leave few, unstored items.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/qcrypt/keys.h"
#include "services/quorrel/tests/quorrel_env.h"

namespace {

using qtest::countOf;
using qtest::field;
using qtest::readText;
using qtest::waitFor;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string firstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

// A plain TCP connection to side a's listener from `from` (the kernel's
// choice when empty); -1 on failure.
int tcpTo(const std::string& addr4, const std::string& from = "") {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (!from.empty()) {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(s);
      return -1;
    }
  }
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
    // More local addresses inside the listener's prefix, as other hosts.
    for (int i = 10; i < 21; ++i)
      if (!netns::runWait({netns::findProgram("ip"), "addr", "add", "10.53.0." + std::to_string(i) + "/32", "dev",
                           "lo"}))
        why = "address 10.53.0." + std::to_string(i);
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
  std::string run(const std::string& kase, char seed, int ms = 30000, const std::string& sources = "",
                  std::vector<std::string> vars = {}) {
    std::string out = env->dir + "/limits-" + kase.substr(0, kase.find(':')) + "-" + seed + ".out";
    if (!sources.empty()) vars.push_back("PEER_SOURCES=" + sources);
    qtest::runIn(0, qtest::peerArgv(env->a.addr4, kase, seed, serverKey), vars, out, ms);
    return readText(out);
  }
  static inline qtest::Env* env = nullptr;
  static inline bool ready = false;
  static inline std::string why, serverKey, connId;
};

TEST_F(Limits, AReaderThatNeverReadsIsCutOffAtTheSendLimit) {
  size_t mark = env->a.quorrelLog().size();
  auto t0 = std::chrono::steady_clock::now();
  std::string out = run("flood", '1', 60000, "", {"PEER_WAIT_LOG=" + env->a.dir + "/quorrel.log"});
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

// 64 plain TCP connections that never start TLS fill the places from one
// address. Another host still gets in, and so does a link a keeps to b: the
// oldest half-open handshake of the address holding most of the places gives
// way, and the TLS service lets go of it at once.
TEST_F(Limits, HandshakePlacesGiveWayToAnotherSource) {
  // One TLS session first: the bus links it opens (quorrel to kestrad,
  // kestrad to the certificate manager) stay and are no leak.
  run("unproven", '7');
  pid_t q = env->a.quorrel.pid(), k = env->a.kestrad.pid();
  int qFds = qtest::openFds(q), kFds = qtest::openFds(k);
  std::string qBefore = fdTargets(q), kBefore = fdTargets(k);
  size_t mark = env->a.quorrelLog().size();
  auto accepted = [&] { return countOf(env->a.quorrelLog(), "ListenSrc::start: accept ", mark); };
  auto dropped = [&] { return countOf(env->a.quorrelLog(), "drop oldest of 10.53.0.1/32", mark); };
  // One at a time: the listener's backlog is 5, and a burst would wait for
  // SYN retries.
  std::vector<int> held;
  auto hold = [&](size_t acceptedThen) {
    int s = tcpTo(env->a.addr4);
    if (s < 0) return false;
    held.push_back(s);
    return waitFor([&] { return accepted() == acceptedThen; }, 10000);
  };
  for (size_t i = 0; i < 64; ++i) {
    int s = tcpTo(env->a.addr4);
    ASSERT_GE(s, 0) << i;
    held.push_back(s);
    ASSERT_TRUE(waitFor([&] { return accepted() == i + 1; }, 10000)) << env->a.quorrelLog().substr(mark);
  }
  EXPECT_EQ(dropped(), 0u);
  // A real peer from another address: the oldest connection makes way.
  std::string other = run("good", '3', 30000, "10.53.0.20");
  EXPECT_TRUE(has(other, "init ok")) << other << env->a.quorrelLog().substr(mark);
  EXPECT_EQ(dropped(), 1u);
  EXPECT_TRUE(endedWithin(held[0], 5000));
  for (size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(endedWithin(held[i], 0)) << i;
  // The first address fills the place again; a link a keeps to b still
  // comes up, in the place of that address's oldest.
  ASSERT_TRUE(hold(66));
  EXPECT_EQ(dropped(), 1u);
  std::string out = env->b.zcon({"163,2", "add", "msg:0x1101={u32:1=1,ip:3=10.53.0.0,u32:2=24}",
                                 "u32:0x1106=" + env->b.certId});
  ASSERT_TRUE(waitFor([&] { return qtest::generatedKey(env->b).size() == 64; }, 10000)) << out;
  size_t aInits = countOf(env->a.quorrelLog(), "Peer::init: ", mark);
  out = env->a.zcon({"163,2", "add", "msg:0x1102={u32:1=1,ip:3=" + env->b.addr4 + ",u32:2=32}",
                     "raw:0x1107=" + qtest::generatedKey(env->b)});
  std::string toB = firstWord(field(out, "STD_ID u32"));
  ASSERT_FALSE(toB.empty()) << out;
  EXPECT_TRUE(waitFor([&] { return has(env->b.quorrelLog(), "Peer::init: "); }, 15000)) << env->a.quorrelLog().substr(mark);
  // a's own connection to b holds a handshake place until b's Init answer
  // reaches a; only then is the house back to 63 and the next one fits.
  EXPECT_TRUE(waitFor([&] { return countOf(env->a.quorrelLog(), "Peer::init: ", mark) > aInits; }, 15000))
      << env->a.quorrelLog().substr(mark);
  EXPECT_EQ(dropped(), 2u);
  EXPECT_TRUE(endedWithin(held[1], 5000));
  // Full again, then the first address takes the place of its own oldest.
  ASSERT_TRUE(hold(67));
  EXPECT_EQ(dropped(), 2u);
  ASSERT_TRUE(hold(68));
  EXPECT_TRUE(waitFor([&] { return dropped() == 3u; }, 5000)) << env->a.quorrelLog().substr(mark);
  EXPECT_TRUE(endedWithin(held[2], 5000));
  EXPECT_FALSE(endedWithin(held[3], 0));
  EXPECT_EQ(accepted(), 68u);
  EXPECT_EQ(countOf(env->a.quorrelLog(), "busy, refuse", mark), 0u);
  env->a.zcon({"163,2", "removeobj", "STD_ID=" + toB});
  for (int s : held) close(s);
  EXPECT_TRUE(waitFor([&] { return countOf(env->a.quorrelLog(), "Conn::close: ", mark) >= 69; }, 10000))
      << env->a.quorrelLog().substr(mark);
  out = run("good", '4');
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

// The public key of the peer's key number i of seed byte `seed` ("many").
std::string manyKey(char seed, unsigned i) {
  unsigned char priv[32];
  std::string hex(64, seed);
  for (int j = 0; j < 32; ++j) priv[j] = (unsigned char)std::stoi(hex.substr(2 * j, 2), nullptr, 16);
  priv[30] = (unsigned char)(i >> 8);
  priv[31] = (unsigned char)i;
  vector<unsigned char> pub = qcrypt::eddsa::get_public_key(priv, sizeof priv);
  return qtest::toHex(std::string(pub.begin(), pub.end()));
}

// Indexes the "many" case reports as closed by the far end.
std::vector<int> closedOnes(const std::string& out) {
  std::vector<int> v;
  size_t at = 0;
  while ((at = out.find("end ", at)) != std::string::npos) {
    int i = atoi(out.c_str() + at + 4);
    size_t nl = out.find('\n', at);
    if (out.compare(at, nl - at, "end " + std::to_string(i) + " closed") == 0) v.push_back(i);
    at = nl;
  }
  return v;
}

// Keys nobody approved hold at most 4 sessions from one address and 32 in
// all: the oldest connections go first; an approved key's session stays.
TEST_F(Limits, UnapprovedKeysHoldFewSessions) {
  qtest::Proc trusted;
  std::string tOut = env->dir + "/limits-trusted.out";
  std::string tKey = manyKey('6', 0);
  env->a.zcon({"163,3", "add", "msg:0x1201={raw:1=" + tKey + ",raw:2=" + serverKey + "}"});
  ASSERT_TRUE(trusted.start(0, qtest::peerArgv(env->a.addr4, "many:1:40", '6', serverKey), {}, tOut));
  ASSERT_TRUE(waitFor([&] { return has(readText(tOut), "all up"); }, 15000)) << readText(tOut);
  struct Case {
    const char* what;
    char seed;
    int count;
    std::string sources;
    std::vector<int> closed;
  } cases[] = {
      {"six from one address", 'a', 6, "10.53.0.10", {0, 1}},
      {"forty from ten addresses", 'b', 40,
       "10.53.0.10,10.53.0.11,10.53.0.12,10.53.0.13,10.53.0.14,10.53.0.15,10.53.0.16,10.53.0.17,10.53.0.18,"
       "10.53.0.19",
       {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t mark = env->a.quorrelLog().size();
    std::string out = run("many:" + std::to_string(c.count) + ":3", c.seed, 120000, c.sources);
    EXPECT_EQ(countOf(out, "init ok"), size_t(c.count)) << out;
    EXPECT_EQ(closedOnes(out), c.closed) << out;
    // Every connection of the run has ended before the next.
    EXPECT_TRUE(waitFor([&] { return countOf(env->a.quorrelLog(), "Peer::connDisconnected", mark) >= size_t(c.count); },
                        20000));
  }
  EXPECT_FALSE(has(readText(tOut), "closed")) << readText(tOut);
}

// Each unknown key leaves an item, disabled and kept out of the store; past
// 256 of them the least recently used goes. One a user sets is stored and
// outlives a restart; the others do not.
TEST_F(Limits, ItemsOfUnknownKeysAreBoundedAndStoredOnlyOnceSet) {
  const int kKeys = 300;
  std::string out = run("many:" + std::to_string(kKeys) + ":0", 'c', 280000);
  ASSERT_EQ(countOf(out, "init ok"), size_t(kKeys)) << out;
  std::string peers = env->a.zcon({"163,3", "getall"});
  EXPECT_LE(countOf(peers, "STD_ID u32"), 256u + 4u);
  EXPECT_TRUE(has(peers, manyKey('c', kKeys - 1))) << "the newest key's item";
  EXPECT_FALSE(has(peers, manyKey('c', 0))) << "the oldest key's item";
  std::string file = env->a.path("/zelu/store/quorrel/peer");
  EXPECT_EQ(readText(file).find(qtest::fromHex(manyKey('c', kKeys - 1))), std::string::npos);
  // A user names the newest one: from now on it is stored.
  std::string item;
  ASSERT_TRUE(waitFor([&] {
    std::string all = env->a.zcon({"163,3", "getall"});
    size_t at = all.find(manyKey('c', kKeys - 1));
    if (at == std::string::npos) return false;
    // Fields come in number order: the id follows the key in its record.
    size_t start = all.find("STD_ID u32 = ", at);
    item = all.substr(start + 13, all.find_first_of(" \n", start + 13) - start - 13);
    return true;
  }));
  std::string set = env->a.zcon({"163,3", "setobj", "STD_ID=" + item, "str:STD_NAME=taken-up"});
  EXPECT_NE(readText(file).find(qtest::fromHex(manyKey('c', kKeys - 1))), std::string::npos) << item << ": " << set;
  env->a.killQuorrel();
  ASSERT_TRUE(env->a.startQuorrel()) << env->a.why;
  std::string after;
  EXPECT_TRUE(waitFor([&] {
    after = env->a.zcon({"163,3", "getall"});
    return has(after, "taken-up");
  }, 15000)) << after;
  EXPECT_FALSE(has(after, manyKey('c', kKeys - 2))) << after;
  EXPECT_LE(countOf(after, "STD_ID u32"), 4u) << after;
  ASSERT_TRUE(waitFor([] { return has(env->a.quorrelLog(), "ListenSrc::start: "); }, 10000));
}

}  // namespace
