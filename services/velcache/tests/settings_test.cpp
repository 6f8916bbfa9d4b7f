// The proxy's settings record, listeners and status over the bus.
#include "services/velcache/tests/proxy_env.h"

namespace {

using vc::Env;

// gtest builds a new fixture, and with it a new Env, for each test, so ports and settings changed
// in one test do not carry over into the next through this object.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so the bodies may assume a proxy
    // was started.
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
    // Started this way the proxy has its switch off (FreshRecordAndChecks reads 0x1 as false), so
    // tests that need a listener first send bool:1=true themselves.
    env.startProxy(false);
  }
  // Sends a "set" to [96,1] with the given fields appended as separate arguments and returns the
  // printed reply. The result lands in st, where 0 means the change was taken;
  // set({"bool:1=true"}, &st) becomes the arguments 96,1 set bool:1=true.
  std::string set(const std::vector<std::string>& fields, int* st) {
    std::vector<std::string> a = {"96,1", "set"};
    a.insert(a.end(), fields.begin(), fields.end());
    return env.zcon(a, st);
  }
  Env env;
};

TEST_F(SettingsTest, FreshRecordAndChecks) {
  // Fields are sent with decimal ids but printed with hex ones: the msg[]:27 used below comes back
  // as 0x1b, and ip6:23 inside it as 0x17.
  std::string got = env.zcon({"96,1", "get"});
  EXPECT_NE(got.find("0x1 bool = false"), std::string::npos) << got;
  EXPECT_NE(got.find("0x2 u32[] = [8080]"), std::string::npos) << got;
  EXPECT_NE(got.find("0x1b msg[] = [{\n  0x17 ip6 = ::\n}]"), std::string::npos) << got;

  // The cases run in order against one proxy, and an accepted case changes the record the later
  // ones are checked against. Reordering them can therefore change both the outcomes and the final
  // check.
  struct Case {
    std::vector<std::string> fields;
    // Matched as a substring, so the last case can stop before the number that ends its message.
    std::string error;  // "" = accepted
  } cases[] = {
      {{"msg[]:27={ip:8=10.0.0.1},{ip:8=10.0.0.2}"}, "Only one address in same address family allowed"},
      {{"msg[]:27={ip:8=0.0.0.0},{ip6:23=::}"}, "Two wildcards are not allowed"},
      {{"msg[]:27={ip:8=10.0.0.1},{ip6:23=fd00::1},{ip6:23=fd00::2}"}, "At most 2 src-addresses allowed"},
      {{"msg[]:27={ip:8=10.0.0.1},{ip6:23=fd00::1}"}, ""},
      {{"msg[]:27={ip:8=10.0.0.1},{ip6:23=fd00::1}", "ip6:22=fd00::9"},
       "Can't have parent-proxy with mixed src-address family"},
      {{"msg[]:27={ip:8=10.0.0.1}", "ip6:22=fd00::9"}, "parent-proxy must have the same address family as src-address"},
      {{"msg[]:27={ip6:23=::}", "ip6:22=fd00::9"}, ""},
      {{"u32[]:2=8080,0"}, "value of local port out of range (1..65535)"},
      {{"u32[]:2=70000"}, "value of local port out of range (1..65535)"},
      {{"u32:5=100000000", "u32:6=1"}, "Max client + server connection count must not exceed "},
  };
  // A refusal must show twice, as a nonzero result and as the expected text; the first field is
  // printed to tell which case failed.
  for (const Case& c : cases) {
    int st = 0;
    std::string out = set(c.fields, &st);
    if (c.error.empty()) {
      EXPECT_EQ(st, 0) << c.fields[0] << ": " << out;
    } else {
      EXPECT_NE(st, 0) << c.fields[0];
      EXPECT_NE(out.find(c.error), std::string::npos) << c.fields[0] << ": " << out;
    }
  }
  // The refused changes left the accepted record.
  got = env.zcon({"96,1", "get"});
  // 0x16 is field 22, stored by the accepted case with ip6:23=:: and ip6:22=fd00::9. The ports are
  // still [8080] because both lists sent after it, 8080,0 and 70000, were refused whole.
  EXPECT_NE(got.find("0x16 ip6 = fd00::9"), std::string::npos) << got;
  EXPECT_NE(got.find("0x2 u32[] = [8080]"), std::string::npos) << got;
}

TEST_F(SettingsTest, StatusListenersAndRestart) {
  // STD_FLAGS is a bit set in which bit 1, value 2, asks for the status keys: 7 and 2 include it,
  // 1 does not.
  std::string got = env.zcon({"96,1", "get", "u32:STD_FLAGS=7"});
  EXPECT_NE(got.find("0x14 u32 = 0"), std::string::npos) << got;  // stopped
  EXPECT_EQ(got.find("0x64 u32"), std::string::npos) << got;       // no start time
  // The values of the counters are left open, as they depend on the run; for most keys the
  // presence of id and type is enough.
  for (const char* key : {"0x66 u32", "0x71 u32", "0x79 u32", "0x7a u32", "0x7b u32", "0x7c u32", "0x7d u32",
                          "0xb u32", "0x11 u32", "0xd bool", "0x1a u32", "0xe str = \"web-proxy\""})
    EXPECT_NE(got.find(key), std::string::npos) << key << "\n" << got;
  // Without bit 1 no status keys.
  got = env.zcon({"96,1", "get", "u32:STD_FLAGS=1"});
  EXPECT_EQ(got.find("0x66 u32"), std::string::npos) << got;

  int st = 0;
  set({"bool:1=true", "u32[]:2=8080,8081"}, &st);
  // With ASSERT the test stops here on a refusal, as the connection checks below would then fail
  // for a misleading reason.
  ASSERT_EQ(st, 0);
  // There is no waiting here: the listeners are expected to be open by the time the set has been
  // answered.
  EXPECT_TRUE(vc::canConnect("127.0.0.1", 8080));
  EXPECT_TRUE(vc::canConnect("127.0.0.1", 8081));
  got = env.zcon({"96,1", "get", "u32:STD_FLAGS=2"});
  // The same two keys as before the start: 0x14 has gone from 0 to 1, and 0x64, the start time,
  // now exists.
  EXPECT_NE(got.find("0x14 u32 = 1"), std::string::npos) << got;
  EXPECT_NE(got.find("0x64 u32"), std::string::npos) << got;

  // Removing a port closes only that listener.
  set({"u32[]:2=8081"}, &st);
  // This set names the port list alone, yet 8081 must stay reachable: fields left out of a set
  // keep their value, here bool:1=true.
  ASSERT_EQ(st, 0);
  EXPECT_FALSE(vc::canConnect("127.0.0.1", 8080));
  EXPECT_TRUE(vc::canConnect("127.0.0.1", 8081));

  // The record is stored: after a restart the proxy listens again.
  env.stopProxy();
  env.startProxy(false);
  // After a process start the listener may take a moment, so this check polls where the ones after
  // a set connect at once.
  EXPECT_TRUE(vc::waitFor([] { return vc::canConnect("127.0.0.1", 8081); })) << env.log();
  set({"bool:1=false"}, &st);
  EXPECT_FALSE(vc::canConnect("127.0.0.1", 8081));
}

// Follows one idle connection through the object commands: found with getall, read with getobj,
// closed with remove, and then no longer readable.
TEST_F(SettingsTest, ConnectionListAndRemove) {
  int st = 0;
  set({"bool:1=true"}, &st);
  ASSERT_EQ(st, 0);
  // Nothing is sent on this socket, so the proxy keeps it as a client without a request.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string got;
  // connect() succeeds as soon as the kernel has queued the connection, possibly before the proxy
  // accepts it, so the list is polled until the entry shows up.
  ASSERT_TRUE(vc::waitFor([&] {
    got = env.zcon({"96,1", "getall"});
    return got.find("0x2 bool = true") != std::string::npos;
  })) << got;
  EXPECT_NE(got.find("0x4 u32 = 7"), std::string::npos) << got;  // idle client
  EXPECT_NE(got.find("0x3 ip = 127.0.0.1"), std::string::npos) << got;
  size_t at = got.find("STD_ID u32 = ");
  ASSERT_NE(at, std::string::npos) << got;
  // "STD_ID u32 = " is 13 characters long, so the id runs from at + 13 to the end of the line. For
  // "STD_ID u32 = 5" found at 0 the newline is at 14 and the length is 14 - 0 - 13 = 1.
  std::string id = got.substr(at + 13, got.find('\n', at) - at - 13);
  std::string one = env.zcon({"96,1", "getobj", "STD_ID=" + id});
  EXPECT_NE(one.find("0x8 u32 = " + id), std::string::npos) << one;
  env.zcon({"96,1", "remove", "STD_ID=" + id}, &st);
  EXPECT_EQ(st, 0);
  pollfd p{fd, POLLIN, 0};
  // Waits up to 3 seconds for the socket to become readable, which an orderly close also causes;
  // without it the recv below could block forever.
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // closed by the proxy
  close(fd);
  std::string gone = env.zcon({"96,1", "getobj", "STD_ID=" + id}, &st);
  EXPECT_NE(st, 0) << gone;
}

// At the limit the client waiting longest without a whole request goes:
// here the idle one, open before the other began its header.
TEST_F(SettingsTest, ClientLimitClosesTheLongestWaitingClientToMakeRoom) {
  // The limit is 3, and the test expects two clients to stay once the third has arrived.
  int st = 0;
  set({"bool:1=true", "u32:5=3"}, &st);
  ASSERT_EQ(st, 0);
  auto open1 = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  };
  // The count in 0x7c must reach 1 before the next client connects. This fixes the order of
  // arrival, on which the choice of the client to close depends.
  int idle = open1();
  ASSERT_TRUE(vc::waitFor([&] { return env.zcon({"96,1", "get", "u32:STD_FLAGS=2"}).find("0x7c u32 = 1") != std::string::npos; }));
  int busy = open1();
  // The 16 bytes are a request line with its line end but no blank line, so the header stays
  // incomplete.
  ASSERT_EQ(send(busy, "GET / HTTP/1.1\r\n", 16, 0), 16);  // part of a header, begun after the other's accept
  ASSERT_TRUE(vc::waitFor([&] { return env.zcon({"96,1", "get", "u32:STD_FLAGS=2"}).find("0x7c u32 = 2") != std::string::npos; }));
  int third = open1();
  // The idle one goes, the newer partial header stays.
  pollfd p{idle, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  char c;
  EXPECT_EQ(recv(idle, &c, 1, 0), 0);
  pollfd q{busy, POLLIN, 0};
  // A result of 0 after 300 ms means nothing to read: neither an answer nor a close has reached
  // the busy client.
  EXPECT_EQ(poll(&q, 1, 300), 0);
  std::string got = env.zcon({"96,1", "get", "u32:STD_FLAGS=2"});
  // The two that remain are the busy client and the third one.
  EXPECT_NE(got.find("0x7c u32 = 2"), std::string::npos) << got;
  close(busy);
  close(idle);
  close(third);
}

}  // namespace

namespace {

// The device-mode record: byte 1 the tampered state, byte 13 the proxy.
void writeMode(const std::string& root, bool tampered, bool proxyOn) {
  // The other 18 bytes stay 1, so the two bytes set below are the only ones that differ between
  // calls.
  std::string mode(20, '\1');
  mode[1] = tampered ? 1 : 0;
  mode[13] = proxyOn ? 1 : 0;
  // On the second and third call the directory exists and mkdir fails, which is ignored on
  // purpose.
  mkdir((root + "/ram").c_str(), 0755);
  vc::writeText(root + "/ram/omxmode", mode);
}

TEST_F(SettingsTest, DeviceModeGatesTheProxy) {
  // The proxy switched off: the record is taken but nothing listens, and
  // the reply says why.
  writeMode(env.root, false, false);
  int st = 0;
  std::string out = set({"bool:1=true"}, &st);
  // The setting itself succeeds with the proxy switched off by the mode; the reason is looked for
  // in the later get, not in this reply.
  ASSERT_EQ(st, 0) << out;
  EXPECT_FALSE(vc::canConnect("127.0.0.1", 8080));
  std::string got = env.zcon({"96,1", "get"});
  EXPECT_NE(got.find("this feature is disabled in the current device mode"), std::string::npos) << got;

  // A tampered device refuses enabling over a record it already has.
  writeMode(env.root, true, true);
  // The mode file was rewritten without restarting the proxy, so the new state has to be noticed
  // by the running process.
  out = set({"bool:1=true", "u32[]:2=8080"}, &st);
  EXPECT_NE(out.find("tampered"), std::string::npos) << out;
  EXPECT_FALSE(vc::canConnect("127.0.0.1", 8080));

  writeMode(env.root, false, true);
  out = set({"bool:1=true", "u32[]:2=8080"}, &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_TRUE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", 8080); })) << env.log();
  got = env.zcon({"96,1", "get"});
  // With the mode allowing the proxy, the notice must be gone from the record as well.
  EXPECT_EQ(got.find("current device mode"), std::string::npos) << got;
}

}  // namespace

namespace {

// A plain TEST with its own Env, because the variable below has to be set before the proxy starts
// and the fixture starts it in SetUp.
TEST(MemoryTest, ShortOfMemoryAnIdleClientMakesRoom) {
  vc::Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
  ASSERT_TRUE(env.startEcho());
  // Free memory below the cache's 20 MiB reserve.
  setenv("ZL_FREE_MEMORY_KIB", "1024", 1);
  // The proxy inherits the 1024 KiB (1 MiB) from this process's environment; the variable is
  // removed right after, so proxies started by later tests do not see it.
  env.startProxy();
  unsetenv("ZL_FREE_MEMORY_KIB");
  auto open1 = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  };
  // The idle client must be counted before curl connects, or it would not be the one already there
  // when room is needed.
  int idle = open1();
  ASSERT_TRUE(vc::waitFor([&] { return env.zcon({"96,1", "get", "u32:STD_FLAGS=2"}).find("0x7c u32 = 1") != std::string::npos; }));
  // Far below the client limit, the next client still costs the idle one
  // its place; the newcomer is served.
  vc::Result r = env.curl({"http://" + std::string(vc::Env::kOrigin) + ":8000/after"});
  pollfd p{idle, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  char c;
  EXPECT_EQ(recv(idle, &c, 1, 0), 0);
  // The close of the idle client is not enough: the request that displaced it must also have
  // reached the origin and come back.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("LINE GET /after"), std::string::npos) << r.out;
  close(idle);
}

}  // namespace
