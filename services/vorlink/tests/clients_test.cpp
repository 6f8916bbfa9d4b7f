// Real client programs against the real vorlink: the `telnet` program typed
// into through a pty (Telnet entry), and socat and nc moving 64 KiB of every
// byte value over a raw entry in each direction.
#include "services/vorlink/tests/vorlink_env.h"
#include "tests/support/netns.h"

namespace {

using vltest::readSome;

std::string everyByte(size_t repeat) {
  std::string s;
  for (size_t r = 0; r < repeat; ++r)
    for (int i = 0; i < 256; ++i) s += char(i);
  return s;
}

// Writes all of `s` to a non-blocking descriptor, waiting while it is full.
bool writeAllWait(int fd, const std::string& s, int ms = 20000) {
  size_t off = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (off < s.size()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start()) << env.why;
    farFd = open(env.far("ttyS0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(farFd, 0);
  }
  void TearDown() override {
    pmtest::kill9(client);
    if (farFd >= 0) close(farFd);
  }
  // Waits until the forwarder has taken its n-th client.
  bool connections(size_t n) {
    return pmtest::waitFor([&] { return count(env.vlog(), "connection to serial remote-access") >= n; }, 20000);
  }
  vltest::Env env;
  int farFd = -1;
  pid_t client = -1;
};

TEST_F(Clients, TelnetProgramGetsNoNegotiationItsOptionsRefusedAndLinesThrough) {
  std::string telnet = netns::findProgram("telnet");
  if (telnet.empty()) GTEST_SKIP() << "telnet is not installed";
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1"}, &id, &port)) << env.why;
  close(farFd);  // the session script opens the far end itself
  farFd = -1;
  std::string out = env.root + "/telnet.out";
  client = pmtest::spawn({"/usr/bin/python3", std::string(OMB_SOURCE_DIR) + "/services/vorlink/tests/peers/telnet_session.py",
                          std::to_string(port), env.far("ttyS0")},
                         {"HOME=" + env.root}, out, false);  // no .telnetrc of the host
  int rc = pmtest::waitExit(client, 120000);
  client = -1;
  EXPECT_EQ(rc, 0) << pmtest::readText(out) << env.vlog();
  // telnet's close is an end of file on the TCP side.
  EXPECT_TRUE(pmtest::waitFor([&] { return env.vlog().find("end of file reading TCP port ttyS0") != std::string::npos; },
                              10000))
      << env.vlog();
}

TEST_F(Clients, SocatRawCarriesEveryByteEachWayAndFlushesBeforeItsEof) {
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=0"}, &id, &port)) << env.why;
  std::string data = everyByte(256);
  std::string in = env.root + "/data.bin", out = env.root + "/from-line.bin";
  pmtest::writeText(in, data);
  std::string tcp = "TCP:127.0.0.1:" + std::to_string(port);

  // To the line: socat sends the file and ends; all of it reaches the line.
  client = pmtest::spawn({"socat", "-u", "OPEN:" + in, tcp}, {}, env.root + "/socat1.log");
  std::string got = readSome(farFd, data.size(), 30000);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes changed on the way to the line";
  EXPECT_EQ(pmtest::waitExit(client, 20000), 0) << pmtest::readText(env.root + "/socat1.log");
  client = -1;

  // From the line: a receiving socat gets the same bytes.
  client = pmtest::spawn({"socat", "-u", tcp, "CREATE:" + out}, {}, env.root + "/socat2.log");
  ASSERT_TRUE(connections(2)) << env.vlog();
  ASSERT_TRUE(writeAllWait(farFd, data));
  EXPECT_TRUE(pmtest::waitFor([&] { return pmtest::readText(out).size() >= data.size(); }, 30000));
  EXPECT_TRUE(pmtest::readText(out) == data) << "bytes changed on the way from the line";
}

TEST_F(Clients, NetcatRawCarriesEveryByteBothWaysOnOneConnection) {
  std::string nc = netns::findProgram("nc");
  if (nc.empty()) GTEST_SKIP() << "nc is not installed";
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=0"}, &id, &port)) << env.why;
  std::string data = everyByte(256);
  std::string in = env.root + "/data.bin", out = env.root + "/nc.out";
  pmtest::writeText(in, data);
  // nc keeps the connection after the end of its input.
  std::string cmd = "exec '" + nc + "' 127.0.0.1 " + std::to_string(port) + " < '" + in + "'";
  client = pmtest::spawn({"sh", "-c", cmd}, {}, out, false);
  std::string got = readSome(farFd, data.size(), 30000);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes changed on the way to the line";
  std::string back = everyByte(128);
  ASSERT_TRUE(writeAllWait(farFd, back));
  EXPECT_TRUE(pmtest::waitFor([&] { return pmtest::readText(out).size() >= back.size(); }, 30000));
  EXPECT_TRUE(pmtest::readText(out) == back) << "bytes changed on the way from the line";
  EXPECT_EQ(vltest::field(env.zcon({"168,1", "getobj", "u32:STD_ID=" + std::to_string(id)}), "0x8 bool"), "true");
}

}  // namespace
