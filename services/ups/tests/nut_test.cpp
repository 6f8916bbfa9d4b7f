// The simulator against a real UPS stack: NUT's driver for the smart
// protocol (apcsmart) on upssim's pty and upsd, read with upsc. What NUT
// reads is what the simulator was told, so the simulator behaves as a unit
// NUT knows. upsd's port is fixed: the test runs in its own network
// namespace.
#include "services/ups/tests/ups_env.h"

namespace {

using upstest::waitFor;

const char* kDriver = "/lib/nut/apcsmart";
const char* kUpsd = "/lib/nut/upsd";

TEST(UpsSimulator, NutReadsWhatTheSimulatorSays) {
  if (!netns::isRoot() || access(kDriver, X_OK) != 0 || access(kUpsd, X_OK) != 0 || netns::findProgram("upsc").empty())
    GTEST_SKIP() << "needs root and nut-server/nut-client";
  ASSERT_TRUE(netns::enterOwnNetns());
  upstest::Env env;
  env.mkdirs("/dev");
  env.mkdirs("/nut");
  env.mkdirs("/state");
  env.spawn({netns::findProgram("socat"), "pty,raw,echo=0,link=" + env.dev("a"), "pty,raw,echo=0,link=" + env.far("a")},
            "socat.log");
  ASSERT_TRUE(waitFor([&] { return access(env.far("a").c_str(), F_OK) == 0 && access(env.dev("a").c_str(), F_OK) == 0; }));
  // The capability reply of a real unit: protocol, alert and command
  // characters.
  env.startSim("a", "{\"caps\": \"3.!$%+?=#|.\\u0001\\u000e\\u001a')-89@ABCDEFGKLMNOPQRSTUVWXYZabcdefgijklmnopqrsuxyz~\","
                    " \"values\": {\"L\": \"231.6\", \"f\": \"087.0\", \"\\u0001\": \"Smart-UPS 3000\"}}");
  std::string conf = env.path("/nut");
  upstest::writeText(conf + "/ups.conf", "[sim]\n  driver = apcsmart\n  port = " + env.dev("a") + "\n");
  upstest::writeText(conf + "/upsd.conf", "LISTEN 127.0.0.1 3493\n");
  upstest::writeText(conf + "/upsd.users", "");
  upstest::writeText(conf + "/nut.conf", "MODE=standalone\n");
  chmod((conf + "/upsd.users").c_str(), 0600);
  setenv("NUT_CONFPATH", conf.c_str(), 1);
  setenv("NUT_STATEPATH", env.path("/state").c_str(), 1);
  env.spawn({kDriver, "-a", "sim", "-u", "root", "-F"}, "driver.log");
  ASSERT_TRUE(waitFor([&] { return access(env.path("/state/apcsmart-sim").c_str(), F_OK) == 0; }, 20000))
      << upstest::readText(env.path("/driver.log"));
  env.spawn({kUpsd, "-u", "root", "-F"}, "upsd.log");
  std::string out;
  auto upsc = [&] {
    out = env.run({netns::findProgram("upsc"), "sim@127.0.0.1"});
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return upsc().find("ups.status: OL") != std::string::npos; }, 20000)) << out;
  const char* lines[] = {"input.voltage: 231.6\n", "battery.charge: 087.0\n", "device.model: Smart-UPS 3000\n",
                         "output.voltage: 229.5\n", "battery.voltage: 27.36\n", "battery.runtime: 2700\n",
                         "ups.serial: AS0123456789\n", "ups.firmware: 601.3.I\n", "ups.test.result: OK\n"};
  for (const char* l : lines) EXPECT_NE(out.find(l), std::string::npos) << l << out;
  // The mains: '!' and the status that follows it, then '$'.
  env.sim("a", "fail");
  EXPECT_TRUE(waitFor([&] { return upsc().find("ups.status: OB") != std::string::npos; }, 20000)) << out;
  env.sim("a", "set L 000.0");
  EXPECT_TRUE(waitFor([&] { return upsc().find("input.voltage: 000.0") != std::string::npos; }, 20000)) << out;
  env.sim("a", "restore");
  env.sim("a", "set L 230.1");
  EXPECT_TRUE(waitFor([&] { return upsc().find("ups.status: OL") != std::string::npos; }, 20000)) << out;
  unsetenv("NUT_CONFPATH");
  unsetenv("NUT_STATEPATH");
}

}  // namespace
