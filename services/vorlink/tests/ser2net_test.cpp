// vorlink beside ser2net on the same pty, raw and Telnet/RFC 2217: the same
// client scenarios run against both (peers/ser2net_compare.py), and every
// place where they differ must be one the script lists with its reason.
#include "services/vorlink/tests/vorlink_env.h"
#include "tests/support/netns.h"

namespace {

// True when some socket listens on TCP `port` (IPv4), seen in /proc/net/tcp
// without connecting (a connection would make ser2net open the line).
bool listening(unsigned port) {
  char want[16];
  snprintf(want, sizeof want, ":%04X ", port);
  std::string table = pmtest::readText("/proc/net/tcp");
  for (size_t at = table.find(want); at != std::string::npos; at = table.find(want, at + 1)) {
    // local_address rem_address st: the state follows the remote address.
    size_t rem = table.find(' ', at + 1);
    size_t st = rem == std::string::npos ? rem : table.find(' ', rem + 1);
    if (st != std::string::npos && table.compare(st + 1, 2, "0A") == 0 && table[at - 9] == ' ') return true;
  }
  return false;
}

TEST(Ser2net, SameScenariosAgreeWhereNoDifferenceIsListed) {
  std::string ser2net = netns::findProgram("ser2net");
  if (ser2net.empty()) GTEST_SKIP() << "ser2net is not installed";
  vltest::Env env;
  ASSERT_TRUE(env.start()) << env.why;
  unsigned rawId = 0, rawPort = 0, telId = 0, telPort = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=0"}, &rawId, &rawPort)) << env.why;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=1"}, &telId, &telPort)) << env.why;

  // ser2net on two free ports (others when one was taken meanwhile); -u: no
  // UUCP lock files outside the test's root.
  pid_t s2n = -1;
  unsigned sRaw = 0, sTel = 0;
  std::string cfg = env.root + "/ser2net.yaml", slog = env.root + "/ser2net.log";
  for (int attempt = 0; attempt < 5 && s2n < 0; ++attempt) {
    sRaw = vltest::freePort();
    sTel = vltest::freePort();
    if (sRaw == sTel) continue;
    std::string line = "  connector: serialdev," + env.dev("ttyS0") + ",9600n81,local\n";
    pmtest::writeText(cfg, "connection: &raw\n  accepter: tcp,127.0.0.1," + std::to_string(sRaw) + "\n" + line +
                               "connection: &telnet\n  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                               std::to_string(sTel) + "\n" + line);
    pid_t pid = pmtest::spawn({ser2net, "-n", "-d", "-u", "-c", cfg}, {}, slog);
    bool up = pmtest::waitFor([&] { return listening(sRaw) && listening(sTel); }, 10000);
    if (up)
      s2n = pid;
    else
      pmtest::kill9(pid);
  }
  ASSERT_GT(s2n, 0) << pmtest::readText(slog);

  std::string out = env.root + "/compare.out";
  pid_t pid = pmtest::spawn({"/usr/bin/python3", std::string(OMB_SOURCE_DIR) + "/services/vorlink/tests/peers/ser2net_compare.py",
                             env.far("ttyS0"), std::to_string(rawPort), std::to_string(telPort), std::to_string(sRaw),
                             std::to_string(sTel)},
                            {}, out, false);
  int rc = pmtest::waitExit(pid, 240000);
  pmtest::kill9(s2n);
  std::string table = pmtest::readText(out);
  EXPECT_EQ(rc, 0) << table << env.vlog();
  // Where the Part fixes nothing the two agree; spot-check a few rows.
  for (const char* row : {"raw to line, end of file after", "raw from line", "IAC IAC to line", "255 from line",
                          "SET-BAUDRATE 9600", "SET-STOPSIZE 2", "PURGE-DATA 3"}) {
    size_t at = table.find(std::string(row) + " ");
    ASSERT_NE(at, std::string::npos) << row << "\n" << table;
    std::string line = table.substr(at, table.find('\n', at) - at);
    EXPECT_NE(line.find("| same"), std::string::npos) << line;
  }
  printf("%s", table.c_str());
}

}  // namespace
