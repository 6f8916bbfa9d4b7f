// The port inventory and the bridge module in a mode of their own, against
// stand-ins for the network service ([20,0] interfaces) and the bridge
// service ([16,2] bridge ports).
#include "services/brisconf/mods/bridge_mod.h"
#include "services/brisconf/tests/mode_rig.h"

namespace {

using bristest::Env;
using bristest::ModeRig;
using namespace brisconf;

// ether1 (link up) is the WAN port; ether2 and ether3 are in bridge 10.
const char* kIfaces = R"({"tables": [{"handler": 0, "objects": [
  {"id": 1, "u32:0x10001": 1, "raw:1001": "020000000001", "u32:65539": 256},
  {"id": 2, "u32:0x10001": 1, "raw:1001": "020000000002"},
  {"id": 3, "u32:0x10001": 1, "raw:1001": "020000000003"},
  {"id": 4, "u32:0x10001": 1, "u32:1016": 1},
  {"id": 10, "u32:0x10001": 12}]}]})";
const char* kBridgePorts = R"({"tables": [{"handler": 2, "objects": [
  {"id": 1, "u32:3": 2, "u32:4": 10}, {"id": 2, "u32:3": 3, "u32:4": 10}]}]})";

struct BridgeMode : SetupMode {
  BridgeMode(ModeHost* host, ObjMap* ifaces, ObjMap* none, ObjMap* bridgePorts)
      : SetupMode(host), ports(this, ifaces, none, none), bridge(this, &ports, bridgePorts) {}
  PortsMod ports;
  AltWanBridgeMod bridge;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFake(20, kIfaces);
    env.startFake(16, kBridgePorts);
    rig.reset(new ModeRig(&env));  // the loop first: mirrors register with it
    ifaces.bind({20, 0});
    bridgePorts.bind({16, 2});
    mode.reset(new BridgeMode(&rig->mgr, &ifaces, &none, &bridgePorts));
    rig->addMode(6, mode.get());
  }
  void TearDown() override { rig.reset(); }
  std::string writes() { return bristest::joined(rig->writes(20)) + bristest::joined(rig->writes(16)); }

  Env env;
  ObjMap ifaces, bridgePorts, none;
  std::unique_ptr<BridgeMode> mode;
  std::unique_ptr<ModeRig> rig;
};

TEST_F(Bridge, ReadsPortsAndBridge) {
  zl::message r = rig->ask(6, CMD_GET);
  EXPECT_EQ(mode->ports.portList().size(), 3u) << "a port with field 1016 is in no list";
  EXPECT_EQ(mode->bridge.wanPort(), 1u);
  EXPECT_EQ(mode->bridge.state(), unsigned(BridgeMod::ROUTED));
  EXPECT_EQ(mode->bridge.bridgeId(), 10u);
  EXPECT_EQ(mode->bridge.lanInterface(), 10u);
  EXPECT_EQ(r.get(zl::u32_id(1), 0u), 1u);
  EXPECT_TRUE(r.get(zl::bool_id(28), false));
  EXPECT_EQ(r.get(zl::raw_id(21), vector<unsigned char>()).size(), 6u);
  EXPECT_FALSE(r.get(zl::bool_id(36), true));
}

TEST_F(Bridge, UnchangedRequestWritesNothing) {
  rig->ask(6, CMD_GET);
  zl::message set;
  set.set(zl::u32_id(1), 1u);
  set.set(zl::bool_id(28), true);
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, set)));
  rig->settle();
  EXPECT_EQ(writes(), "");
}

// Bridged mode puts the WAN port into the bridge, and every LAN port with
// it even when the request says field 28 = false.
TEST_F(Bridge, SwitchingToBridgedMode) {
  rig->ask(6, CMD_GET);
  zl::message set;
  set.set(zl::u32_id(1), 2u);
  set.set(zl::bool_id(28), false);
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, set)));
  ASSERT_TRUE(rig->pump([&] { return rig->writes(16).size() == 3; }));
  rig->settle();
  EXPECT_EQ(writes(),
            "{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":10,\"request\":{\"u32:0x64\":2,\"u32:0x10001\":12,"
            "\"u32:STD_ID\":10,\"bool:STD_DISABLED\":false}}\n"
            "{\"path\":[16,2],\"cmd\":\"addobj\",\"id\":3,\"request\":{\"u32:0x3\":1,\"u32:0x4\":10,"
            "\"bool:STD_DISABLED\":false}}\n"
            "{\"path\":[16,2],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"u32:0x3\":2,\"u32:0x4\":10,"
            "\"u32:STD_ID\":1,\"bool:STD_DISABLED\":false}}\n"
            "{\"path\":[16,2],\"cmd\":\"setobj\",\"id\":2,\"request\":{\"u32:0x3\":3,\"u32:0x4\":10,"
            "\"u32:STD_ID\":2,\"bool:STD_DISABLED\":false}}\n");
  EXPECT_EQ(mode->bridge.state(), unsigned(BridgeMod::BRIDGED));
  EXPECT_EQ(mode->record().get(zl::u32_id(1), 0u), 2u);
}

// The bridge service refusing the new member fails the set with its text.
TEST_F(Bridge, RefusedMemberFailsTheSet) {
  zl::message rule;
  rule.set(zl::string_id(1), R"({"name": "full", "path": [16, 2], "cmd": "addobj", "refuse": "bridge is full"})");
  ASSERT_FALSE(zl::isError(env.command({16}, faketable::CMD_FT_RULES, rule)));
  rig->ask(6, CMD_GET);
  zl::message set;
  set.set(zl::u32_id(1), 2u);
  zl::message r = rig->ask(6, CMD_SET, set);
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  EXPECT_STREQ(zl::getError(r).c_str(), "bridge is full");
  EXPECT_EQ(mode->bridge.state(), unsigned(BridgeMod::ROUTED));
}

}  // namespace
