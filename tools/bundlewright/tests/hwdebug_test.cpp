// The .hw_debug section: the fan EEPROM and a scripted PoE controller on the
// device seam, its ports named from the network service's interfaces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tools/bundlewright/tests/maker_env.h"

namespace {

using bwt::Env;

// In the report expected below, a line with "*" serves both supplies or both channels (CURRENT=150
// twice), and a negative answer is printed where the value would stand (VOLTAGE=-5). 2/1 has no
// line and shows up as -25.
const char kScript[] = R"(# a two-supply, two-channel controller
0x80046FCF * 0 0x0102
0x6FEA * 5
0x40046FE4 * 2
0x40046FE2 * 2
0x40046FE1 * 17
0x80086FC8 * 0 48000 45
0x40046FEA * 0
0xC0086FE5 1 0 480
0xC0086FE5 2 -5
0xC0086FE8 * 0 150
0x80046FEB 1 1
0x80046FEB 2 7
0xC0086FE3 * 0 47000
0xC0086FD6 * 0 25
0xC0086FE6 * 0 3
0xC0086FF2 1/0 0 300
0xC0086FF2 1/1 0 250
0xC0086FF2 2/0 0 100
0xC0086FCA 1 0 120
0xC0086FCA 2 4
0x90086FE7 * -5
)";

TEST(HwDebug, FanEepromAndPoeReport) {
  Env env;
  std::string dev = env.root + "/sys/module/fan_i2c/drivers/i2c:fan_i2c_kq/0-0050";
  (void)!system(("mkdir -p '" + dev + "' '" + env.root + "/sys/module/fan_i2c/drivers/i2c:fan_i2c_kq/1-0051'").c_str());
  env.put("/sys/module/fan_i2c/drivers/i2c:fan_i2c_kq/0-0050/name", "fan");
  env.put("/sys/module/fan_i2c/drivers/i2c:fan_i2c_kq/0-0050/eeprom", "FAN-EEPROM\x01\x02");
  // This device has an eeprom but no name file, and the expected report does not mention it.
  env.put("/sys/module/fan_i2c/drivers/i2c:fan_i2c_kq/1-0051/eeprom", "second");
  env.put("/poe.script", kScript);
  // Channel 1 is reported as "ether2", the first object's second string. The second object has no
  // such string, so channel 2 has an empty name and two spaces in its line. wlan1 must not appear.
  ASSERT_TRUE(env.fake(20, R"({"service": 20, "tables": [{"handler": 0, "objects": [
      {"u32:0x10001": 1, "str:0x10005": "eth1", "str:0x10006": "ether2"},
      {"u32:0x10001": 1, "str:0x10005": "eth5"},
      {"u32:0x10001": 1, "str:0x10005": "wlan1", "str:0x10006": "wifi"}]}]})"));
  netns::Process poe = netns::spawnIn(0, {bwt::bin("kstub_poe"), "/dev/poe0", env.root + "/poe.script"},
                                      env.root + "/poe.log");
  // spawnIn() does not wait for the device, so the maker may start only once it is there.
  ASSERT_TRUE(bwt::waitFile(env.root + "/ram/kstub/dev/poe0"));
  ASSERT_EQ(env.make("OMB_KSTUB_DEV=/dev/poe0"), 0) << bwt::readText(env.root + "/maker.err");
  // find() points into the temporary vector, which lives to the end of this statement; the content
  // is copied out in time.
  std::string hw = Env::find(env.sections(), ".hw_debug")->content;
  // The last line shows the scripted -5 as 32 unsigned bits, 0xfffffffb. In the dump, bytes 01 and
  // 02 are printed as dots.
  std::string want =
      "FAN I2C DEBUG\n/sys/module/fan_i2c/drivers/i2c:fan_i2c_kq/0-0050/eeprom\n"
      "0000: 46 41 4e 2d 45 45 50 52  4f 4d 01 02              FAN-EEPROM..\n"
      "\nTS CALIBRATION\n"
      "\nPOE DEBUG\n"
      "/dev/poe0\n"
      "VERSION=0x0102 FLAGS=0x0005 KQ=17 CH_CNT=2 PSU_CNT=2 TEMP=45 C VOLT=48000 mV\n"
      "POE_PSU 1 VOLTAGE=480 dV CURRENT=150 cA\n"
      "POE_PSU 2 VOLTAGE=-5 dV CURRENT=150 cA\n"
      "POE_CH 1 ether2 STATUS=0x0000 powered-on VOLTAGE=47000 mV CURRENT=120 mA DET_R=25 DET_CURR=3 mA MAX_PWR=300/250 dW\n"
      "POE_CH 2  STATUS=0x0004 overload VOLTAGE=47000 mV CURRENT=-1 mA DET_R=25 DET_CURR=3 mA MAX_PWR=100/-25 dW\n"
      "ioctl cal data. rc==0xfffffffb\n";
  EXPECT_EQ(hw, want);
  poe.stop();
}

}  // namespace
