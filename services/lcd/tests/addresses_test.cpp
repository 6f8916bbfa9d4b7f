// The address screen, reached by touch (interface list, interface menu,
// "Addresses"), against faketable playing the network service: [20, 0] one
// Ethernet interface, [20, 1] its addresses and another interface's, and a
// rules that refuse adds and edits to 10.9.9.9 and disabling address 40. A
// change waits for the answer: the refused address entry stays open with the
// refusal as its title, an accepted one closes and the list shows the new
// address.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "services/lcd/addresses.h"
#include "services/lcd/tests/lcd_env.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::waitFor;

TEST(AddressText, AddressAndPrefixLength) {
  struct {
    const char* address;
    const char* mask;
    const char* text;
  } cases[] = {{"10.1.2.3", "255.255.255.0", "10.1.2.3/24"},
               {"192.168.88.1", "255.255.255.255", "192.168.88.1/32"},
               {"0.0.0.0", "0.0.0.0", "0.0.0.0/0"},
               {"172.16.0.9", "255.240.0.0", "172.16.0.9/12"}};
  for (auto& c : cases) {
    uint32_t a = inet_addr(c.address), m = inet_addr(c.mask);
    EXPECT_EQ(std::string(lcd::AddressScreen::addressText(a, m).c_str()), c.text);
  }
}

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class AddressPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
    std::string fixture = env.root() + "/net.json";
    lcdtest::writeText(fixture, R"({"service": 20, "tables": [
      {"handler": 0, "objects": [{"id": 7, "u32:0x10001": 1, "str:0x10006": "ether7", "u32:0x10003": 1281}]},
      {"handler": 1, "objects": [
        {"id": 40, "ip:1": "10.1.2.3", "ip:3": "255.255.255.0", "u32:10": 7},
        {"id": 41, "ip:1": "10.5.5.5", "ip:3": "255.255.0.0", "u32:10": 8}]}],
      "rules": [{"name": "refused", "path": [20, 1], "cmd": "add", "match": {"ip:1": "10.9.9.9"},
                 "refuse": "address already in use"},
                {"name": "locked", "path": [20, 1], "cmd": "setobj",
                 "match": {"u32:STD_ID": 40, "bool:STD_DISABLED": true}, "refuse": "address is locked"},
                {"name": "taken", "path": [20, 1], "cmd": "setobj", "match": {"ip:1": "10.9.9.9"},
                 "refuse": "address already in use"}]})");
    ASSERT_TRUE(net.start({lcdtest::bin("faketable"), "--fixture", fixture}, env.root() + "/net.out", env.env(),
                          false));
    ASSERT_TRUE(waitFor([&] { return access(env.path("/ram/zlbus/20").c_str(), F_OK) == 0; }, 15000));
    ASSERT_TRUE(env.start()) << env.log();
    ASSERT_TRUE(env.waitLog("Traffic: add id: 7")) << env.log() << net.output();
  }
  void TearDown() override {
    env.stopAll();
    net.stop();
  }

  void openAddresses() {
    ASSERT_EQ(env.zcon("167,1 3 u32:1=2").find("ERRNO"), std::string::npos);
    ASSERT_TRUE(env.waitLog("Controller: interface list init")) << env.log();
    env.settledFrame();
    ASSERT_TRUE(env.gesture("tap 80 61"));
    ASSERT_TRUE(env.waitLog("Controller: menu interface init")) << env.log();
    env.settledFrame();
    size_t n = lcdtest::countOf(env.log(), "Controller: interface addresses init");
    // "Back", "Info", "Addresses".
    ASSERT_TRUE(env.gesture("tap 80 100"));
    ASSERT_TRUE(env.waitLog("Controller: interface addresses init", 15000, n + 1)) << env.log();
    env.settledFrame();
  }

  // The PIN, then an address and its prefix on the keypads.
  void typePin() {
    ASSERT_TRUE(env.waitLog("Controller: numpad init")) << env.log();
    env.settledFrame();
    for (const char* t : {"tap 61 69", "tap 61 106", "tap 98 69", "tap 135 69", "tap 135 32"}) ASSERT_TRUE(env.gesture(t));
  }
  // Keys: 1 2 3 . / 4 5 6 0 / 7 8 9 <-, rows at y 32, 69, 106, columns at
  // x 24, 61, 98, 135.
  void typeKeys(const std::string& text) {
    for (char ch : text) {
      const char* tap = nullptr;
      switch (ch) {
        case '1': tap = "tap 24 32"; break;
        case '2': tap = "tap 61 32"; break;
        case '3': tap = "tap 98 32"; break;
        case '.': tap = "tap 135 32"; break;
        case '4': tap = "tap 24 69"; break;
        case '5': tap = "tap 61 69"; break;
        case '6': tap = "tap 98 69"; break;
        case '0': tap = "tap 135 69"; break;
        case '7': tap = "tap 24 106"; break;
        case '8': tap = "tap 61 106"; break;
        case '9': tap = "tap 98 106"; break;
      }
      ASSERT_NE(tap, nullptr) << ch;
      ASSERT_TRUE(env.gesture(tap));
    }
  }

  PanelEnv env;
  Child net;
};

TEST_F(AddressPage, ListsTheInterfacesAddressesAndWaitsForTheAnswerToAnAdd) {
  openAddresses();
  EXPECT_TRUE(env.waitLog("Ip: 10.1.2.3/24, id: 40, devid: 7, mask: 24")) << env.log();
  EXPECT_TRUE(env.waitLog("Ip: 10.5.5.5/16, id: 41, devid: 8, mask: 16")) << env.log();
  // "Back", "Add", then the address with "edit" and "disable" below it.
  ASSERT_TRUE(env.gesture("tap 80 61"));
  typePin();
  ASSERT_TRUE(env.waitLog("Controller: numpad init", 15000, 2)) << env.log();
  env.settledFrame();
  // The address, "V" (the fourth dot key), the prefix 24 and "V".
  typeKeys("10.9.9.9");
  ASSERT_TRUE(env.gesture("tap 135 32"));
  ASSERT_TRUE(env.waitLog("EnterIP: end ip: 10.9.9.9")) << env.log();
  env.settledFrame();
  typeKeys("24");
  ASSERT_TRUE(env.gesture("tap 135 32"));
  ASSERT_TRUE(env.waitLog("AddressScreen: refused: address already in use")) << env.log();
  size_t lists = lcdtest::countOf(env.log(), "Controller: interface addresses init");
  env.settledFrame();
  // Still the address entry: another address goes through.
  typeKeys("10.1.7.7");
  ASSERT_TRUE(env.gesture("tap 135 32"));
  ASSERT_TRUE(env.waitLog("EnterIP: end ip: 10.1.7.7")) << env.log();
  env.settledFrame();
  typeKeys("24");
  ASSERT_TRUE(env.gesture("tap 135 32"));
  ASSERT_TRUE(env.waitLog("Controller: interface addresses init", 15000, lists + 1)) << env.log();
  EXPECT_TRUE(env.waitLog("Ip: 10.1.7.7/24, id: ")) << env.log();
  EXPECT_EQ(lcdtest::countOf(env.log(), "Adding IP: ip: "), 2u) << env.log();
}

// "edit" opens the entry on the address's own text (backspaces take it
// apart rather than cancelling) and its prefix; the change is sent as a
// change of that address and waits for the answer like an add.
TEST_F(AddressPage, EditsAnAddressBehindThePinAndWaitsForTheAnswer) {
  openAddresses();
  ASSERT_TRUE(env.waitLog("Ip: 10.1.2.3/24, id: 40, devid: 7, mask: 24")) << env.log();
  env.settledFrame();
  // "edit" is on the row under the address, on the left.
  ASSERT_TRUE(env.gesture("tap 45 125"));
  typePin();
  ASSERT_TRUE(env.waitLog("Controller: numpad init", 15000, 2)) << env.log();
  env.settledFrame();
  // "10.1.2.3" less five characters is "10.".
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(env.gesture("tap 135 106"));
  typeKeys("9.9.9");
  ASSERT_TRUE(env.gesture("tap 135 32"));
  ASSERT_TRUE(env.waitLog("EnterIP: end ip: 10.9.9.9")) << env.log();
  env.settledFrame();
  // The prefix entry starts at the address's 24: "V" takes it.
  ASSERT_TRUE(env.gesture("tap 135 32"));
  ASSERT_TRUE(env.waitLog("Setting IP: ip: 0a090909, mask: ffffff00")) << env.log();
  ASSERT_TRUE(env.waitLog("AddressScreen: refused: address already in use")) << env.log();
  EXPECT_FALSE(has(env.log(), "EnterIP: cancel")) << env.log();
  size_t lists = lcdtest::countOf(env.log(), "Controller: interface addresses init");
  env.settledFrame();
  // Still the entry, now empty: another address goes through.
  typeKeys("10.1.2.9");
  ASSERT_TRUE(env.gesture("tap 135 32"));
  ASSERT_TRUE(env.waitLog("EnterIP: end ip: 10.1.2.9")) << env.log();
  env.settledFrame();
  ASSERT_TRUE(env.gesture("tap 135 32"));
  ASSERT_TRUE(env.waitLog("Controller: interface addresses init", 15000, lists + 1)) << env.log();
  EXPECT_TRUE(env.waitLog("Ip: 10.1.2.9/24, id: 40, devid: 7, mask: 24")) << env.log();
  EXPECT_EQ(lcdtest::countOf(env.log(), "Setting IP: ip: "), 2u) << env.log();
  EXPECT_EQ(lcdtest::countOf(env.log(), "Adding IP: ip: "), 0u) << env.log();
}

TEST_F(AddressPage, RefusedDisableIsShown) {
  openAddresses();
  ASSERT_TRUE(env.waitLog("Ip: 10.1.2.3/24, id: 40, devid: 7, mask: 24")) << env.log();
  env.settledFrame();
  size_t lists = lcdtest::countOf(env.log(), "Controller: interface addresses init");
  // "disable" is on the row under the address, on the right.
  ASSERT_TRUE(env.gesture("tap 115 125"));
  typePin();
  ASSERT_TRUE(env.waitLog("AddressScreen: refused: address is locked")) << env.log();
  // Back on the address screen, which lists the addresses again.
  ASSERT_TRUE(env.waitLog("Controller: interface addresses init", 15000, lists + 1)) << env.log();
  EXPECT_TRUE(env.waitLog("Ip: 10.1.2.3/24, id: 40", 15000, 2)) << env.log();
}

TEST_F(AddressPage, ReadOnlyModeOffersNoChanges) {
  ASSERT_FALSE(has(env.zcon("167,1 set bool:105=true"), "ERRNO"));
  ASSERT_TRUE(env.waitLog("Controller: main menu init", 15000, 2)) << env.log();
  env.settledFrame();
  openAddresses();
  EXPECT_TRUE(env.waitLog("Ip: 10.1.2.3/24, id: 40, devid: 7, mask: 24")) << env.log();
  env.settledFrame();
  // Where "Add" would be the address itself is listed: a tap does nothing.
  ASSERT_TRUE(env.gesture("tap 80 61"));
  env.settledFrame();
  EXPECT_FALSE(has(env.log(), "Controller: numpad init")) << env.log();
}

}  // namespace
