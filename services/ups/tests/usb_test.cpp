// USB UPSes of the real program against hidsim stand-ins for
// /dev/usb/hiddevN (device models written from the power-device usage
// pages): binding and dump lines, conversions, events, writes, the search
// by serial number and the USB port list.
#include "services/ups/tests/ups_env.h"

namespace {

using upstest::count;
using upstest::waitFor;

const uint32_t USB0 = 0x80000002u;

std::string port(unsigned n) { return "u32:26=" + std::to_string(USB0 + n); }

class UsbUps : public ::testing::Test {
 protected:
  std::string z(std::vector<std::string> a) { return env.zcon(a); }
  zl::message ups(unsigned id = 1) { return env.upsObject(id); }
  uint32_t u32(unsigned key, unsigned id = 1) { return ups(id).get(zl::u32_id(key), 0xdeadu); }
  bool valid(unsigned id = 1) {
    zl::message m = ups(id);
    return m.has(STD_ID) && !m.get(STD_INVALID, true);
  }
  // Adds a UPS on device n; its id.
  unsigned add(unsigned n, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"54,1", "add", port(n)};
    a.insert(a.end(), more.begin(), more.end());
    std::string out = z(a);
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    size_t p = out.find("STD_ID u32 = ");
    return p == std::string::npos ? 0 : unsigned(std::stoul(out.substr(p + 13)));
  }
  upstest::Env env;
};

TEST_F(UsbUps, DumpLinesPerModel) {
  struct Case {
    const char* model;
    const char* header;
    size_t matches;
    bool used, elsewhere;
  } cases[] = {
      // 16 usages of the table bound; the repeated AC present "used"; the
      // battery collection's voltage is another product's battery value.
      {"bx750.model", "============================== UPS 0,Back-UPS BX750MI FW:295200G\n", 16, true, true},
      {"smart750.model", "============================== UPS 0,Smart-UPS 750 FW:UPS 08.8\n", 14, false, true},
      {"notest.model", "============================== UPS 0,Eco 650 FW:1.0\n", 4, false, false},
  };
  for (const Case& c : cases) {
    upstest::Env e;
    e.startHid(0, e.model(c.model));
    e.startHid(1, e.model("keyboard.model"));
    int rc = -1;
    std::string out = e.run({e.bin("ups"), "--dump"}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.find(c.header), 0u) << c.model << "\n" << out;
    EXPECT_EQ(count(out, "\n  match, report id: 0x"), c.matches) << c.model << "\n" << out;
    EXPECT_EQ(out.find(", used\n") != std::string::npos, c.used) << c.model << "\n" << out;
    EXPECT_EQ(out.find(", *\n") != std::string::npos, c.elsewhere) << c.model << "\n" << out;
    // The keyboard is no power device.
    EXPECT_EQ(count(out, "=== UPS"), 1u) << out;
  }
}

TEST_F(UsbUps, ValuesPerModel) {
  struct Case {
    const char* model;
    uint32_t battery, temperature, input, output, charge;
    const char* serial;
  } cases[] = {
      // Battery values from the power summary (the product's list) ...
      {"bx750.model", 13600, 2500, 23000, 22900, 87, "3B2021X11111"},
      // ... or from the battery collection.
      {"smart750.model", 2700, 3000, 23100, 23000, 100, "AS1111222333"},
  };
  for (const Case& c : cases) {
    upstest::Env e;
    e.startSystem();
    e.startHid(0, e.model(c.model));
    e.startUps();
    ASSERT_EQ(e.zcon({"54,1", "add", port(0)}).find("error"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return !e.upsObject(1).get(STD_INVALID, true); }, 20000)) << e.upsLog();
    zl::message m = e.upsObject(1);
    EXPECT_EQ(m.get(zl::u32_id(13), 0u), c.battery) << c.model;
    EXPECT_EQ(m.get(zl::u32_id(21), 0u), c.temperature) << c.model;
    EXPECT_EQ(m.get(zl::u32_id(14), 0u), c.input) << c.model;
    EXPECT_EQ(m.get(zl::u32_id(15), 0u), c.output) << c.model;
    EXPECT_EQ(m.get(zl::u32_id(12), 0u), c.charge) << c.model;
    EXPECT_EQ(m.get(zl::u32_id(17), 0u), 50u) << c.model;
    EXPECT_STREQ(m.get(zl::string_id(10), string()).c_str(), c.serial);
    EXPECT_TRUE(m.get(zl::bool_id(4), false));
  }
}

TEST_F(UsbUps, MainsEventsAndLowBattery) {
  env.startSystem();
  env.startHid(0, env.model("bx750.model"));
  env.startUps();
  add(0, {"u32:19=300"});
  ASSERT_TRUE(waitFor([&] { return valid(); }, 20000)) << env.upsLog();
  EXPECT_FALSE(ups().has(zl::u32_id(32)));
  env.hid("hid0", "event 0x8500D0 0");
  ASSERT_TRUE(waitFor([&] { return !ups().get(zl::bool_id(4), true); })) << env.upsLog();
  uint32_t left = u32(32);
  EXPECT_LE(left, 300u);
  EXPECT_GE(left, 290u);
  // A second "off" leaves the moment the UPS went on battery.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  env.hid("hid0", "event 0x8500D0 0");
  ASSERT_TRUE(waitFor([&] { return count(env.upsLog(), "UPS: USB: AC Power off") == 2; })) << env.upsLog();
  EXPECT_LE(u32(32), left - 2);
  EXPECT_EQ(count(env.upsLog(), "USB UPS AC power off"), 1u);
  // Below the remaining capacity with an offline limit set: ignored.
  env.hid("hid0", "event 0x850042 1");
  ASSERT_TRUE(waitFor([&] { return count(env.upsLog(), "low batt ignored") == 1; })) << env.upsLog();
  EXPECT_EQ(env.powerDowns(), 0u);
  // Without any limit the UPS's own low-battery event powers down.
  ASSERT_EQ(z({"54,1", "setobj", "STD_ID=1", "u32:19=0"}).find("error"), std::string::npos);
  env.hid("hid0", "event 0x850042 1");
  ASSERT_TRUE(waitFor([&] { return env.powerDowns() == 1; })) << env.upsLog();
  EXPECT_EQ(upstest::readText(env.path("/ram/POWER")), "usb /dev/usb/hiddev0\n");
  // Mains back.
  env.hid("hid0", "event 0x8500D0 1");
  ASSERT_TRUE(waitFor([&] { return ups().get(zl::bool_id(4), false); })) << env.upsLog();
  EXPECT_FALSE(ups().has(zl::u32_id(32)));
}

TEST_F(UsbUps, EventOutsideTheBoundFieldIsIgnored) {
  env.startHid(0, env.model("bx750.model"));
  env.startUps();
  add(0);
  ASSERT_TRUE(waitFor([&] { return valid() && u32(12) == 87; }, 20000)) << env.upsLog();
  // Charge sits at feature report 6, field 0, usage index 0 of 2.
  env.hid("hid0", "raw 3 6 0 0 0x850066 13");
  ASSERT_TRUE(waitFor([&] { return u32(12) == 13; })) << env.upsLog();
  // Usage index 7 is outside that field: ignored. Events are taken in
  // order, so once its line is printed its value would be stored.
  env.hid("hid0", "raw 3 6 0 7 0x850066 12");
  ASSERT_TRUE(waitFor([&] { return count(env.upsLog(), "poll: rtype 3 rid 6") == 2; })) << env.upsLog();
  EXPECT_EQ(u32(12), 13u);
}

TEST_F(UsbUps, AlarmAndSelfTestWrites) {
  env.startHid(0, env.model("bx750.model"));
  env.startHid(1, env.model("notest.model"));
  env.startUps();
  // The device's alarm is "at once"; the wanted "at low battery" (2)
  // becomes 0 and the alarm usage is written with 2: set, then the report.
  add(0, {"u32:24=2"});
  ASSERT_TRUE(waitFor([&] { return env.hidLog("hid0").find("SREPORT 3 11 -> 0") != std::string::npos; }, 20000))
      << env.upsLog();
  std::string log = env.hidLog("hid0");
  size_t set = log.find("SUSAGE 3 11 0 0 0x84005a 2 -> 0\n");
  ASSERT_NE(set, std::string::npos) << log;
  EXPECT_LT(set, log.find("SREPORT 3 11 -> 0"));
  // The stored wanted setting is 0 now.
  env.stopUps();
  env.startUps();
  EXPECT_EQ(env.upsObject(1).get(zl::u32_id(24), 9u), 0u);
  ASSERT_TRUE(waitFor([&] { return valid(); }, 20000)) << env.upsLog();
  // Self test with the value of field 1.
  EXPECT_EQ(z({"54,1", "3", "STD_ID=1", "u32:1=2"}).find("error"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return env.hidLog("hid0").find("SUSAGE 3 10 1 0 0x840058 2 -> 0\nSREPORT 3 10 -> 0") != std::string::npos; }, 10000))
      << env.hidLog("hid0");
  // Beep and calibration are not for USB UPSes; a device without a Test
  // usage cannot test itself.
  unsigned second = add(1);
  ASSERT_TRUE(waitFor([&] { return valid(second); }, 20000)) << env.upsLog();
  struct Case {
    unsigned id;
    const char* command;
    const char* error;
  } cases[] = {
      {1, "1", "Cannot beep USB ups"},
      {1, "2", "Cannot calibrate USB ups"},
      {1, "7", "Command not found"},
      {second, "3", "unsupported by UPS"},
  };
  for (const Case& c : cases) {
    std::string out = z({"54,1", c.command, "STD_ID=" + std::to_string(c.id)});
    EXPECT_NE(out.find(c.error), std::string::npos) << c.error << "\n" << out;
  }
}

TEST_F(UsbUps, MovedDeviceFoundBySerialNumber) {
  env.startHid(0, env.model("bx750.model"));
  env.startUps();
  add(0);
  ASSERT_TRUE(waitFor([&] { return valid(); }, 20000)) << env.upsLog();
  // Unplugged and back as device 3.
  env.hid("hid0", "unplug");
  ASSERT_TRUE(waitFor([&] { return ups().get(STD_INVALID, false); }, 10000)) << env.upsLog();
  env.hid("hid0", "plug 3");
  ASSERT_TRUE(waitFor([&] { return valid() && u32(26) == USB0 + 3; }, 20000)) << env.upsLog();
  EXPECT_NE(env.upsLog().find("Found HID@4,Back-UPS BX750MI FW:295200G,3B2021X11111"), std::string::npos);
  // Stored so.
  env.stopUps();
  env.startUps();
  EXPECT_EQ(u32(26), USB0 + 3);
}

TEST_F(UsbUps, TwoUpsesWithOneSerialNumber) {
  env.startHid(0, env.model("twin.model"), "a");
  env.startHid(1, env.model("twin.model"), "b");
  env.startUps();
  unsigned a = add(0), b = add(1);
  ASSERT_TRUE(waitFor([&] { return valid(a) && valid(b); }, 20000)) << env.upsLog();
  // B's device goes: the device A holds (same serial number) is not taken.
  env.hid("b", "unplug");
  ASSERT_TRUE(waitFor([&] { return ups(b).get(STD_INVALID, false); }, 10000)) << env.upsLog();
  ASSERT_TRUE(waitFor([&] { return count(env.upsLog(), "USB: retry TWIN0000SAME") >= 1; }, 15000)) << env.upsLog();
  EXPECT_EQ(u32(26, b), USB0 + 1);
  EXPECT_TRUE(valid(a));
  // Back as device 2: found there.
  env.hid("b", "plug 2");
  ASSERT_TRUE(waitFor([&] { return valid(b) && u32(26, b) == USB0 + 2; }, 20000)) << env.upsLog();
  EXPECT_EQ(u32(26, a), USB0);
}

TEST_F(UsbUps, PortListHoldsExactlyTheDevices) {
  env.startFake(6, "{\"tables\": [{\"handler\": 1}]}\n");
  env.startHid(3, env.model("twin.model"), "d3");
  env.startHid(5, env.model("keyboard.model"), "kb");
  env.startUps();
  zl::message notice;
  notice.set(SYS_TO, vector<uint32_t>{54, 2});
  notice.set(SYS_CMD, uint32_t(CMD_NOTIFY));
  zl::message send;
  send.set(zl::message_id(2), notice);
  auto rescan = [&](unsigned n) {
    ASSERT_FALSE(zl::isError(env.cmd({6}, faketable::CMD_FT_SEND, send)));
    ASSERT_TRUE(waitFor([&] { return count(env.upsLog(), "UsbPortMan: now: ") == n; })) << env.upsLog();
  };
  rescan(1);
  std::string list = z({"54,2", "getall"});
  EXPECT_NE(list.find("STD_ID u32 = 2147483653"), std::string::npos) << list;
  EXPECT_NE(list.find("STD_NAME str = \"usbhid4\""), std::string::npos) << list;
  EXPECT_EQ(count(list, "STD_ID u32"), 1u) << list;
  // A device with a lower number than one listed already.
  env.startHid(1, env.model("bx750.model"), "d1");
  rescan(2);
  list = z({"54,2", "getall"});
  EXPECT_NE(list.find("STD_NAME str = \"usbhid2\""), std::string::npos) << list;
  EXPECT_EQ(count(list, "STD_ID u32"), 2u) << list;
  // Gone devices leave the list.
  env.hid("d3", "unplug");
  rescan(3);
  list = z({"54,2", "getall"});
  EXPECT_EQ(count(list, "STD_ID u32"), 1u) << list;
  EXPECT_NE(list.find("STD_NAME str = \"usbhid2\""), std::string::npos) << list;
}

TEST_F(UsbUps, LongDeviceStringIsCutAndTerminated) {
  std::string m = env.path("/long.model");
  upstest::writeText(m, "application 0x840004\nstring 2 " + std::string(400, 'P') + "\nstring 3 SN1\n"
                        "report 3 1\nfield physical=0x840024 logical=0x840024\nusage 0x8400FE 2\nusage 0x8400FF 3\n");
  env.startHid(0, m);
  std::string out = env.run({env.bin("ups"), "x"});
  EXPECT_EQ(out.find("============================== UPS 0," + std::string(255, 'P') + "\n"), 0u) << out;
}

}  // namespace
