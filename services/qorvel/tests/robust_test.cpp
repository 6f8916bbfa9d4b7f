// The server under bad input and pressure: a table of malformed commands,
// related connections that name no test or another peer's test, a
// connect/reset storm, descriptor exhaustion, a taken port, a worker killed
// with signal 9; and the settings' checks. The bus answers throughout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <dirent.h>

#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

// Gives a connected, blocking IPv4 socket to port 2000 that the caller must close, or -1. If
// socket() itself fails, connect on descriptor -1 fails too and ends in the same -1.
int dial(const char* addr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2000);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `n` bytes came or the peer closed; -1 on a time-out.
int readSome(int fd, unsigned char* buf, int n, int ms = 15000) {
  // The deadline is fixed once, so bytes that trickle in cannot extend it. A time-out gives -1
  // even when part of the data came.
  int have = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (have < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return -1;
    pollfd p = {fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check above, which alone decides
    // when to give up.
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t r = recv(fd, buf + have, size_t(n - have), 0);
    // A close and a reset both end the read with the count so far, so callers can take 0 as
    // "closed without a byte" and tell it from the time-out's -1.
    if (r <= 0) return have;
    have += int(r);
  }
  return have;
}

// Stores v lowest byte first whatever the host's order: 0x03000201 becomes 01 02 00 03.
void le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

// One row of the command table: ctl fills bytes 0-3 of the 16-byte command, mn bytes 4-5 and mx
// bytes 6-7, all low byte first. accepted is the result expected from answered().
struct Cmd {
  const char* name;
  uint32_t ctl;
  uint16_t mn, mx;
  bool accepted;
};

class QorvelRobust : public QorvelEnv {
 protected:
  // `wrap` goes in front of the server's own command line, so a tool such as prlimit can start it.
  // A failed ASSERT here leaves only this helper; the calling test runs on.
  void startServer(const std::vector<std::string>& wrap = {}) {
    std::vector<std::string> argv = server_->env({bin("qorvel")});
    argv.insert(argv.begin(), wrap.begin(), wrap.end());
    proc_ = netns::spawnIn(0, argv, server_->log());
    ASSERT_TRUE(server_->waitBus(29));
    // This goes over the bus, so it has to follow the wait for service 29.
    ASSERT_TRUE(server_->zcon({"29,1", "set", "bool:2=false"}).ok());
  }
  bool busAnswers() { return server_->zcon({"29,1", "get"}, 5000).ok(); }
  // The command's answer: true when the server answered with a method word.
  bool answered(const Cmd& c) {
    int fd = dial("127.0.0.1");
    if (fd < 0) return false;
    unsigned char hello[4];
    // The hello must be taken off first, or its four bytes would be read as the answer.
    EXPECT_EQ(readSome(fd, hello, 4), 4);
    unsigned char cmd[16] = {0};
    le32(cmd, c.ctl);
    cmd[4] = (unsigned char)c.mn;
    cmd[5] = (unsigned char)(c.mn >> 8);
    cmd[6] = (unsigned char)c.mx;
    cmd[7] = (unsigned char)(c.mx >> 8);
    send(fd, cmd, sizeof cmd, MSG_NOSIGNAL);
    unsigned char word[4];
    int n = readSome(fd, word, 4);
    close(fd);
    // A time-out also returns false, which a row expecting a refusal would accept; this check
    // makes it fail all the same.
    EXPECT_GE(n, 0) << c.name << ": neither answered nor closed";
    return n == 4;
  }
  // Kept for its pid: waitpid with WNOHANG returns 0 as long as this child still runs.
  netns::Process proc_;
};

TEST_F(QorvelRobust, MalformedCommandsCloseTheConnectionUnanswered) {
  startServer();
  // The bit rows each add one bit to the valid 0x0201, for example bit 12 gives 0x1201, so a
  // refusal comes from that bit alone. The valid row also shows that a maximum of 0 passes
  // although it is below the minimum, while 51 does not.
  const Cmd cases[] = {
      {"valid", 0x0201, 52, 0, true},
      {"bit1", 0x0203, 100, 100, false},
      {"bit3", 0x0209, 100, 100, false},
      {"bit4", 0x0211, 100, 100, false},
      {"bit12", 0x1201, 100, 100, false},
      {"bit18", 0x40201, 100, 100, false},
      {"bit23", 0x800201, 100, 100, false},
      {"direction0", 0x0001, 100, 100, false},
      {"direction4", 0x0401, 100, 100, false},
      {"min51", 0x0201, 51, 0, false},
      {"max51", 0x0201, 52, 51, false},
      {"minAboveMax", 0x0200, 1400, 600, false},
      {"minAboveMaxTcp", 0x0201, 30000, 100, false},
      {"unknownRelated", 0x20000 | 77, 0, 0, false},
  };
  for (const Cmd& c : cases) EXPECT_EQ(answered(c), c.accepted) << c.name;
  // The logged 77 ties the last row's refusal to the test lookup, not to some other check.
  EXPECT_NE(slurp(server_->log()).find("Server: unexpected related: 77"), std::string::npos);
  EXPECT_TRUE(busAnswers());
  EXPECT_EQ(waitpid(proc_.pid(), nullptr, WNOHANG), 0) << "the server ended";
}

// A related connection counts only from the test's own peer address, and a
// test takes at most n - 1 of them.
TEST_F(QorvelRobust, RelatedConnectionsFromAnotherAddressOrTooManyAreRefused) {
  startServer();
  int ctl = dial("127.0.0.1");
  ASSERT_GE(ctl, 0);
  unsigned char buf[16] = {0};
  ASSERT_EQ(readSome(ctl, buf, 4), 4);
  unsigned char cmd[16] = {0};
  le32(cmd, 0x03000201);  // TCP, the server receives, 3 connections
  // Bytes 4-5 now hold 0x8000, a minimum of 32768; the maximum stays 0.
  cmd[4] = 0;
  cmd[5] = 0x80;
  send(ctl, cmd, 16, MSG_NOSIGNAL);
  unsigned char word[4];
  ASSERT_EQ(readSome(ctl, word, 4), 4);
  // The test's id sits in bytes 1 and 2 of the method word, low byte first: 0x34, 0x12 gives
  // 0x1234.
  uint32_t id = (uint32_t(word[1]) | uint32_t(word[2]) << 8);
  ASSERT_NE(id, 0u);
  // Connecting to a local address makes the kernel use the same address as the source, so `from`
  // picks the peer address the server sees. The hello is consumed here, so a later read of 0 means
  // closed without an answer.
  auto related = [&](const char* from) {
    int fd = dial(from);
    unsigned char h[4];
    readSome(fd, h, 4);
    unsigned char r[16] = {0};
    le32(r, 0x20000 | id);
    send(fd, r, 16, MSG_NOSIGNAL);
    return fd;
  };
  // From 10.53.0.1 (not the control connection's 127.0.0.1): refused.
  int foreign = related("10.53.0.1");
  unsigned char x[1];
  EXPECT_EQ(readSome(foreign, x, 1), 0) << "a foreign related connection must be closed";
  close(foreign);
  Reply obj = server_->zcon({"29,1", "getall"});
  EXPECT_EQ(obj.num("u32:0x14"), 0u) << obj.json;  // still negotiating
  // With the control connection these two make the three announced in the command's top byte, and
  // the state goes from 0 to 5.
  int r1 = related("127.0.0.1");
  int r2 = related("127.0.0.1");
  EXPECT_TRUE(waitUntil([&] { return server_->zcon({"29,1", "getall"}).num("u32:0x14") == 5; })) << slurp(server_->log());
  // A fourth one finds no negotiating test.
  int r3 = related("127.0.0.1");
  EXPECT_EQ(readSome(r3, x, 1), 0);
  for (int fd : {ctl, r1, r2, r3}) close(fd);
  EXPECT_TRUE(busAnswers());
}

TEST_F(QorvelRobust, ConnectResetStormAndDescriptorExhaustion) {
  // Few descriptors: the storm runs the server out of them.
  startServer({"/usr/bin/prlimit", "--nofile=64"});
  // Every second connection stays open and keeps its descriptor in use; up to 100 of them press
  // against the limit of 64.
  std::vector<int> held;
  for (int i = 0; i < 200; i++) {
    int fd = dial("127.0.0.1");
    if (fd < 0) continue;
    if (i % 2) {
      linger l = {1, 0};  // reset at close
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd);
    } else {
      held.push_back(fd);
    }
  }
  EXPECT_TRUE(waitUntil([&] { return slurp(server_->log()).find("Too many open files") != std::string::npos; }))
      << slurp(server_->log());
  for (int fd : held) {
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  EXPECT_EQ(waitpid(proc_.pid(), nullptr, WNOHANG), 0) << "the server ended";
  EXPECT_TRUE(waitUntil([&] { return busAnswers(); }));
  // Accepting again after the pause: a valid command is answered.
  EXPECT_TRUE(waitUntil([&] { return answered(Cmd{"valid", 0x0201, 52, 0, true}); }));
}

TEST_F(QorvelRobust, TakenPortIsRetriedWhileTheBusAnswers) {
  // An inherited copy would keep the port taken after close(hog), and the server's retry could
  // never succeed.
  int hog = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the server
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(2000);
  ASSERT_EQ(bind(hog, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(hog, 1), 0);
  startServer();
  EXPECT_TRUE(busAnswers());
  EXPECT_NE(slurp(server_->log()).find("bind6: "), std::string::npos);
  close(hog);
  EXPECT_TRUE(waitUntil([&] { return slurp(server_->log()).find("listen 2000") != std::string::npos; }, 25000))
      << slurp(server_->log());
  EXPECT_TRUE(waitUntil([&] { return answered(Cmd{"valid", 0x0201, 52, 0, true}); }));
}

TEST_F(QorvelRobust, SettingsRefuseUdpBasePortsThatWouldWrap) {
  startServer();
  // The pairs 1023/1024 and 45041/45042 pin both edges of the accepted range. 2000 has to stay
  // last, because the read-back below expects it.
  struct {
    unsigned port;
    bool ok;
  } cases[] = {{1023, false}, {1024, true}, {45041, true}, {45042, false}, {65300, false}, {2000, true}};
  for (auto& c : cases) {
    Reply r = server_->zcon({"29,1", "set", "u32:3=" + std::to_string(c.port)});
    EXPECT_EQ(r.ok(), c.ok) << c.port << r.json;
  }
  Reply g = server_->zcon({"29,1", "get", "u32:STD_FLAGS=0x20000000"});
  EXPECT_EQ(g.num("u32:0x3"), 2000u);
  EXPECT_NE(g.json.find("STD_DEFAULTS"), std::string::npos) << g.json;
  // Authentication off is said once.
  size_t n = 0;
  std::string log = slurp(server_->log());
  for (size_t at = log.find("authentication is off"); at != std::string::npos; at = log.find("authentication is off", at + 1)) n++;
  EXPECT_EQ(n, 1u) << log;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    // Names that are not numbers give 0 and are skipped.
    pid_t p = atoi(e->d_name);
    if (p <= 0) continue;
    std::string st = slurp("/proc/" + std::to_string(p) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or a ')', so parsing
    // starts after the last one: "12 (a) b) S 7" gives state S and parent 7.
    size_t rp = st.rfind(')');
    if (rp == std::string::npos) continue;
    int ppid = 0;
    char state;
    // Zombies are left out, so a worker that has died but is not yet reaped does not count.
    if (sscanf(st.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') out.push_back(p);
  }
  if (d) closedir(d);
  return out;
}

TEST_F(QorvelRobust, KilledWorkerEndsItsTestAndTheOtherGoesOn) {
  startBoth();
  unsigned a = startTest({"u32:31=1", "u32:32=256", "u32:45=1"});
  unsigned b = startTest({"u32:31=1", "u32:32=256", "u32:45=1"});
  ASSERT_TRUE(a && b);
  std::vector<pid_t> workers;
  ASSERT_TRUE(waitUntil([&] {
    workers = childrenOf(server_->qorvelPid());
    return workers.size() >= 2;
  })) << slurp(server_->log());
  // Both tests must have reported before the kill, so that a later stop is the kill's doing.
  ASSERT_TRUE(waitUntil([&] { return result(a).num("u32:0x40") >= 1 && result(b).num("u32:0x40") >= 1; }));
  kill(workers[0], SIGKILL);
  // One server connection goes; one client test ends with a final status.
  EXPECT_TRUE(waitUntil([&] {
    Reply all = server_->zcon({"29,1", "getall"});
    size_t n = 0;
    for (size_t at = all.json.find("STD_ID"); at != std::string::npos; at = all.json.find("STD_ID", at + 1)) n++;
    return n == 1;
  })) << slurp(server_->log());
  // Declared outside the wait so that the replies which ended it can be examined afterwards. It is
  // not known which test workers[0] served, so either may be the one to end.
  Reply ra, rb;
  EXPECT_TRUE(waitUntil([&] {
    ra = result(a);
    rb = result(b);
    return ra.has("bool:STD_FINAL") || rb.has("bool:STD_FINAL");
  }));
  Reply& ended = ra.has("bool:STD_FINAL") ? ra : rb;
  unsigned alive = ra.has("bool:STD_FINAL") ? b : a;
  EXPECT_EQ(ended.num("u32:0x14"), 6u) << ended.json;
  // The baseline is read after the kill: from 7, say, the surviving test must reach 9, which
  // earlier results cannot satisfy.
  unsigned long long seq = result(alive).num("u32:0x40");
  EXPECT_TRUE(waitUntil([&] { return result(alive).num("u32:0x40") >= seq + 2; })) << "the other test stopped";
  EXPECT_EQ(result(alive).num("u32:0x14"), 5u);
}

}  // namespace

namespace {

class QorvelTimers : public QorvelEnv {};

// A connection that says nothing is dropped after 10 s of negotiation; a
// client test nobody reads goes after 10 s without a read.
TEST_F(QorvelTimers, SilentConnectionAndUnreadTestAreDropped) {
  startBoth();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2000);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  unsigned id = startTest({"u32:31=1", "u32:32=256", "u32:45=1"});
  ASSERT_NE(id, 0u);
  // The clock starts after the connect and the test's start, so the measured time falls a little
  // short of the server's 10 s; hence the bound of 9.
  auto t0 = std::chrono::steady_clock::now();
  unsigned char buf[8];
  EXPECT_EQ(readSome(fd, buf, 8, 25000), 4);  // the hello, then the close
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 9.0);
  close(fd);
  // The wait watches the log and not result(id), since reading the test would keep it from going
  // unread.
  EXPECT_TRUE(waitUntil([&] { return slurp(client_->log()).find("timeouted test with id: " + std::to_string(id)) != std::string::npos; }, 30000));
  EXPECT_TRUE(result(id).json.find("no such test") != std::string::npos || result(id).rc != 0);
}

}  // namespace
