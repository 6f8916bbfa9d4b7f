// The DNS service program end to end: settings checks and persistence,
// dynamic servers and /rw/resolv.conf, the bus resolve commands' errors,
// permanent data across a restart, SIGUSR1.
#include <signal.h>

#include "services/resolver/tests/service_env.h"

namespace {

// Each test gets its own root, network namespace and running service from SetUp(). The destructor
// of `env` stops the service and deletes the root, so a test may leave either in any state. A
// skip, or a failed wait for the service's start, keeps the test body from running.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.start();
  }
  svc::Env env;
};

TEST_F(ServiceTest, SettingsChecksRefuseAndKeepThePreviousRecord) {
  struct Case {
    std::string field;
    std::string error;  // "" = accepted
  } cases[] = {
      {"u32:9=63", "max-udp-packet-size must be >= 64"},
      {"u32:9=64", ""},
      {"u32:12=0", "timeouts have to be > 0"},
      {"u32:13=0", "timeouts have to be > 0"},
      {"u32:18=0", "DoH workers have to be > 0"},
      {"u32:19=0", "DoH concourrent queries have to be > 0"},
  };
  // The cases share one service and run in order: the accepted 64 comes second, so the four
  // refusals after it must leave it standing.
  for (const Case& c : cases) {
    int st = 0;
    std::string out = env.zcon({"14,2", "set", c.field}, &st);
    if (c.error.empty()) {
      EXPECT_EQ(st, 0) << c.field << ": " << out;
    } else {
      EXPECT_NE(st, 0) << c.field;
      EXPECT_NE(out.find(c.error), std::string::npos) << c.field << ": " << out;
    }
  }
  std::string got = env.zcon({"14,2", "get"});
  // The output shows field numbers in hex: 0xc is field 12 and 0x12 is field 18. Their values are
  // still nonzero after the attempts to set 0.
  EXPECT_NE(got.find("0x9 u32 = 64"), std::string::npos) << got;
  EXPECT_NE(got.find("0xc u32 = 2000"), std::string::npos) << got;
  EXPECT_NE(got.find("0x12 u32 = 5"), std::string::npos) << got;
}

TEST_F(ServiceTest, SettingsSurviveARestartAndOlderServerFieldsLoad) {
  // Fields 1 and 7 (the older form) make one server with the IPv6 address.
  EXPECT_EQ(env.zcon({"14,2", "set", "ip:1=10.1.1.1", "ip6:7=fd00::53", "u32:14=77", "u32:21=30"}).find("error"),
            std::string::npos);
  std::string got = env.zcon({"14,2", "get"});
  EXPECT_NE(got.find("fd00::53"), std::string::npos) << got;
  EXPECT_EQ(got.find("10.1.1.1"), std::string::npos) << got;
  // The whole file is compared, so an extra line for the IPv4 address would fail here too.
  EXPECT_EQ(svc::readText(env.root + "/rw/resolv.conf"), "nameserver fd00::53\n");

  // stop() asks for the shutdown over the bus and waits up to 3 seconds, so the first process is
  // gone before a new one starts on the same root.
  env.stop();
  env.start();
  got = env.zcon({"14,2", "get"});
  // 0xe and 0x15 are fields 14 and 21, set before the restart.
  EXPECT_NE(got.find("0xe u32 = 77"), std::string::npos) << got;
  EXPECT_NE(got.find("0x15 u32 = 30"), std::string::npos) << got;
  EXPECT_NE(got.find("fd00::53"), std::string::npos) << got;
  EXPECT_EQ(svc::readText(env.root + "/rw/resolv.conf"), "nameserver fd00::53\n");
}

TEST_F(ServiceTest, ExclusiveDynamicServerIsTheOnlyActiveOneAndSurvivesARestart) {
  // One configured server with both address families gives two nameserver lines, IPv4 first.
  env.zcon({"14,2", "set", "msg[]:10={ip:1=127.0.0.1,ip6:2=fd00::1}"});
  EXPECT_EQ(svc::readText(env.root + "/rw/resolv.conf"), "nameserver 127.0.0.1\nnameserver fd00::1\n");

  int st = 0;
  std::string out = env.zcon({"14,4", "add", "u32:3=0"}, &st);
  EXPECT_NE(out.find("no server address"), std::string::npos) << out;

  env.zcon({"14,4", "add", "ip:1=10.0.0.9"});
  EXPECT_EQ(svc::readText(env.root + "/rw/resolv.conf"),
            "nameserver 127.0.0.1\nnameserver fd00::1\nnameserver 10.0.0.9\n");
  // Field 3 set to 1 makes the entry exclusive: the file shrinks from three lines to this one
  // address.
  env.zcon({"14,4", "add", "ip:1=10.0.0.7", "u32:3=1"});
  EXPECT_EQ(svc::readText(env.root + "/rw/resolv.conf"), "nameserver 10.0.0.7\n");
  out = env.zcon({"14,4", "set", "STD_ID=1", "u32:3=1"}, &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(env.log().find("udpate servers 1 [<127.0.0.1,fd00::1,0>] [<10.0.0.7,::,1>]"), std::string::npos)
      << env.log();

  // The table lives in the process's permanent data.
  env.stop();
  // This has to be read before start(), which deletes the old log.
  EXPECT_NE(env.log().find("save perm data"), std::string::npos);
  env.start();
  EXPECT_NE(env.log().find("load perm data"), std::string::npos);
  out = env.zcon({"14,4", "getall"});
  EXPECT_NE(out.find("10.0.0.7"), std::string::npos) << out;
  // The entry that is not exclusive stays in the table even while resolv.conf leaves it out.
  EXPECT_NE(out.find("10.0.0.9"), std::string::npos) << out;
  EXPECT_EQ(svc::readText(env.root + "/rw/resolv.conf"), "nameserver 10.0.0.7\n");
  // Entry 2 is the exclusive one and keeps its id across the restart. Removing it brings back the
  // configured server and 10.0.0.9.
  out = env.zcon({"14,4", "remove", "STD_ID=2"});
  EXPECT_EQ(svc::readText(env.root + "/rw/resolv.conf"),
            "nameserver 127.0.0.1\nnameserver fd00::1\nnameserver 10.0.0.9\n");
}

TEST_F(ServiceTest, ResolveCommandErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"14", "3"}, "error 0xfe0005 ERR_BADARG: no name"},
      {{"14", "6"}, "error 0xfe0005 ERR_BADARG: no name"},
      {{"14", "3", "str:3=" + std::string(300, 'a')}, "error 0xfe0006 ERR_FAILED: bad name"},
      {{"14", "4"}, "error 0xfe0005 ERR_BADARG: no address"},
      // No server configured at all: server failure, not a hang.
      {{"14", "3", "str:3=www.example"}, "dns server failure"},
  };
  for (const Case& c : cases) {
    std::string out = env.zcon(c.args);
    EXPECT_NE(out.find(c.error), std::string::npos) << c.args.back() << ": " << out;
  }
  // The last case has a valid name, so it gets as far as the lookup and is logged.
  EXPECT_NE(env.log().find("cmd_resolve: www.example"), std::string::npos);
}

TEST_F(ServiceTest, ResolvConfWriteFailureIsLogged) {
  // A directory where the file should be makes the rename fail.
  std::string path = env.root + "/rw/resolv.conf";
  // A file already at this path would make mkdir() fail, so it is removed first.
  unlink(path.c_str());
  mkdir(path.c_str(), 0755);
  mkdir((path + "/x").c_str(), 0755);
  env.zcon({"14,2", "set", "msg[]:10={ip:1=127.0.0.1}"});
  EXPECT_NE(env.log().find("could not write /rw/resolv.conf"), std::string::npos) << env.log();
}

TEST_F(ServiceTest, Sigusr1LeavesTheLoop) {
  // SetUp() started the service with ZL_NOLEAVE set. The variable is read from the inherited
  // environment, so only a new process started with false runs without it.
  env.stop();
  env.start(false);
  kill(env.proc.pid(), SIGUSR1);
  EXPECT_TRUE(svc::waitFor([&] { return env.log().find("exit\n") != std::string::npos; }, 6000)) << env.log();
  // The log already holds "exit" at this point, so this line needs no wait of its own.
  EXPECT_NE(env.log().find("lets leave"), std::string::npos);
}

}  // namespace
