// The WAN entry of [20,9] that the station-as-WAN mode keeps (records 17 and
// 18), against stand-ins for the network service and the bridge service:
// which object is the WAN port's, what a set writes, and that bridged mode
// and zero values remove it.
#include <functional>

#include "services/brisconf/mods/wan_target_mod.h"
#include "services/brisconf/tests/security_rig.h"

namespace {

using bristest::Env;
using namespace brisconf;


// ether1 is the WAN port. [20,9]: 1 is ether1's entry, 2 ether2's; 3 (with
// a name) and 4 (two entries) are not WAN entries at all.
std::string net(bool ownEntry = true) {
  std::string s = R"({"tables": [
    {"handler": 0, "objects": [
      {"id": 1, "u32:0x10001": 1, "raw:1001": "020000000001", "u32:65539": 256},
      {"id": 2, "u32:0x10001": 1, "raw:1001": "020000000002"},
      {"id": 10, "u32:0x10001": 12}]},
    {"handler": 9, "objects": [
      OWN
      {"id": 2, "msg[]:114": [{"u32:5": 2}], "u64:316": 5, "u64:216": 6},
      {"id": 3, "msg[]:114": [{"u32:5": 1}], "str[]:12": ["vpn"], "u64:316": 7},
      {"id": 4, "msg[]:114": [{"u32:5": 1}, {"u32:5": 2}], "u64:316": 8}]}]})";
  // The inserted row brings its own trailing comma, so the array is valid with or without it.
  // Without it, interface 1 appears only in entries 3 and 4, which must not be taken for its own.
  s.replace(s.find("OWN"), 3,
            ownEntry ? R"({"id": 1, "msg[]:114": [{"u32:5": 1}], "u64:316": 1000, "u64:216": 2000},)" : "");
  return s;
}
// Interface 2 is a port of bridge 10; interface 1 is in no bridge.
const char* kBridgePorts = R"({"tables": [{"handler": 2, "objects": [
  {"id": 1, "u32:3": 2, "u32:4": 10}]}]})";

struct TargetMode : SetupMode {
  TargetMode(ModeHost* host, Mirrors& m)
      : SetupMode(host),
        ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
        bridge(this, &ports, &m.table(Mirrors::BRIDGE_PORTS)),
        target(this, &bridge, &m.table(Mirrors::WAN_TARGETS)) {}
  // Each module takes the address of the one before it, so this order of declaration is also the
  // order they must be built in.
  PortsMod ports;
  AltWanBridgeMod bridge;
  WanTargetMod target;
};

zl::message fields(std::function<void(zl::message&)> fill) {
  zl::message m;
  fill(m);
  return m;
}

// Records 17 and 18 are 32-bit in the page's messages and 64-bit in the entry: 17 is 316 (0x13c)
// and 18 is 216 (0xd8).
const zl::u32_id R_17(17), R_18(18), WAN_STATE(1);

// The writes to [20,9] only.
std::string targetWrites(bristest::WirelessRig<TargetMode>& w) {
  std::string out;
  // Service 20 also holds the interface table [20,0], so its lines are filtered out by path before
  // the comparison.
  for (const std::string& l : w.rig->writes(20))
    if (l.find("\"path\":[20,9]") != std::string::npos) out += l + "\n";
  return out;
}

TEST(WanTarget, ReadsAndWritesTheWanPortsEntry) {
  // read17 and read18 are what a get shows before the set; writes is what the set then sends.
  struct Case {
    const char* what;
    bool ownEntry;
    zl::message request;
    uint32_t read17, read18;
    std::string writes;
  };
  // A value not in the request keeps what the entry holds: with only 17 = 3000 sent, 18 goes out
  // again as 2000. With no entry the absent one becomes 0, as in the add with 17 = 5.
  const Case cases[] = {
      {"unchanged", true, fields([](zl::message& m) {
         m.set(R_17, 1000u);
         m.set(R_18, 2000u);
       }),
       1000, 2000, ""},
      {"a new 17: both written as u64", true, fields([](zl::message& m) { m.set(R_17, 3000u); }), 1000, 2000,
       "{\"path\":[20,9],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"msg[]:0x72\":[{\"u32:0x5\":1}],"
       "\"u64:0xd8\":2000,\"u64:0x13c\":3000,\"u32:STD_ID\":1}}\n"},
      {"both 0 removes the entry", true, fields([](zl::message& m) {
         // Both must be 0 for a removal. A single 0 is stored, as the added entry with 0xd8 = 0
         // shows.
         m.set(R_17, 0u);
         m.set(R_18, 0u);
       }),
       1000, 2000, "{\"path\":[20,9],\"cmd\":\"removeobj\",\"id\":1,\"request\":{\"u32:STD_ID\":1}}\n"},
      {"bridged mode removes it whatever the request says", true, fields([](zl::message& m) {
         // State 2 is bridged mode. It wins over the 77 in the same request, which is not written
         // anywhere.
         m.set(WAN_STATE, 2u);
         m.set(R_17, 77u);
       }),
       1000, 2000, "{\"path\":[20,9],\"cmd\":\"removeobj\",\"id\":1,\"request\":{\"u32:STD_ID\":1}}\n"},
      {"no entry of the WAN port: one is added", false, fields([](zl::message& m) { m.set(R_17, 5u); }), 0, 0,
       "{\"path\":[20,9],\"cmd\":\"addobj\",\"id\":1,\"request\":{\"msg[]:0x72\":[{\"u32:0x5\":1}],"
       "\"u64:0xd8\":0,\"u64:0x13c\":5}}\n"},
      {"no entry and both 0: nothing", false, fields([](zl::message& m) {
         // With no entry there is nothing to remove, and an entry of two zeros must not be added
         // either.
         m.set(R_17, 0u);
         m.set(R_18, 0u);
       }),
       0, 0, ""},
  };
  for (const Case& c : cases) {
    Env e;
    e.setUp();
    e.startFake(16, kBridgePorts);
    bristest::WirelessRig<TargetMode> w;
    w.start(e, net(c.ownEntry), R"({"tables": []})", 1);
    zl::message r = w.ask(CMD_GET);
    // The default of 99 tells an absent field from one that reads 0, so a get without an entry has
    // to report real zeros.
    EXPECT_EQ(r.get(R_17, 99u), c.read17) << c.what;
    EXPECT_EQ(r.get(R_18, 99u), c.read18) << c.what;
    // NONE shows that ether2's entry 2 is not used as a substitute when the WAN port has no entry.
    EXPECT_EQ(w.mode->target.ownId(), c.ownEntry ? 1u : uint32_t(BridgeMod::NONE)) << c.what;
    r = w.ask(CMD_SET, c.request);
    EXPECT_FALSE(zl::isError(r)) << c.what << ": " << zl::getError(r).c_str();
    w.rig->settle();
    EXPECT_EQ(targetWrites(w), c.writes) << c.what;
  }
}

// Only entries shaped like a WAN entry stay in the mirror's copy.
TEST(WanTarget, MirrorKeepsOnlyWanShapedEntries) {
  Env e;
  e.setUp();
  e.startFake(16, kBridgePorts);
  bristest::WirelessRig<TargetMode> w;
  w.start(e, net(), R"({"tables": []})", 1);
  // The reply is not needed; the get makes sure the mode has its tables before the mirror is
  // examined.
  w.ask(CMD_GET);
  const ObjMap& m = w.mirrors->table(Mirrors::WAN_TARGETS);
  // Entry 2 belongs to ether2 and stays, because the mirror filters by shape only. Choosing the
  // WAN port's entry is left to the target module.
  EXPECT_TRUE(m.find(1) && m.find(2));
  EXPECT_FALSE(m.find(3)) << "a named entry";
  EXPECT_FALSE(m.find(4)) << "two entries";
}

}  // namespace
