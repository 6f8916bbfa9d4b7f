// Handler 102 with the "wifi" package, in this process's loop: the clients
// of the type-68 radio from [138,4] merged with the DHCP leases ([23,1])
// and the client entries of [138,8]; radio 20 and its guest interface 21
// in [20,0].
#include "services/brisconf/tests/client_monitor_rig.h"

namespace {

using bristest::mac;
using namespace brisconf;

// Registrations: aa on the radio, bb on the guest interface. Entries: dd
// disabled on any radio, ee of another radio, 77 marked (field 36865),
// all three plain or not.
const char* kWifi = R"({"tables": [
  {"handler": 4, "objects": [
    {"id": 1, "raw:49153": "0200000000aa", "u32:49159": 60, "u32:49156": 20, "u32:49154": 11},
    {"id": 2, "raw:49153": "0200000000bb", "u32:49159": 70, "u32:49156": 21, "u32:49154": 12}]},
  {"handler": 8, "objects": [
    {"id": 1, "raw:0x9000": "0200000000dd", "u32:36866": 4294967295, "bool:STD_DISABLED": true},
    {"id": 2, "raw:0x9000": "0200000000ee", "u32:36866": 30},
    {"id": 3, "raw:0x9000": "020000000077", "u32:36866": 20, "str:36865": "scheduled"}]}]})";
const char* kLeases = R"({"tables": [{"handler": 1, "objects": [
  {"id": 1, "raw:112": "0200000000aa", "str:115": "phone", "ip:111": "10.0.0.20"},
  {"id": 2, "raw:112": "0200000000cc", "str:115": "laptop", "ip:111": "10.0.0.21"}]}]})";
const char* kIfaces = R"({"tables": [{"handler": 0, "objects": [
  {"id": 19, "u32:0x10001": 68, "u32:16385": 4294967295, "bool:STD_DISABLED": true},
  {"id": 20, "u32:0x10001": 68, "u32:16385": 4294967295},
  {"id": 21, "u32:0x10001": 68, "u32:16385": 20}]}]})";

class WifiClients : public bristest::ClientMonitorRig {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFake(138, kWifi);
    env.startFake(23, kLeases);
    env.startFake(20, kIfaces);
    startLoop({138, 8});
    monitor = addMonitor(102, ClientMonitor::WIFI_CLIENTS, true);
    addHandlers();
  }
  void TearDown() override {
    client.unsubscribe({loop->service(), 102}, CMD_NOTIFY);
    pump([&] { return !monitor->monitoring(); });
    ClientMonitorRig::TearDown();
  }

  ClientMonitor* monitor = nullptr;
};

TEST_F(WifiClients, MergesRegistrationsLeasesAndEntries) {
  EXPECT_EQ(monitor->radio(), 20u) << "the first enabled type-68 radio without a parent";
  client.subscribe({loop->service(), 102}, CMD_NOTIFY);
  vector<zl::message> l;
  // aa, bb (registrations), cc (lease), dd (entry); not ee (another radio)
  // nor 77 (a marked entry).
  ASSERT_TRUE(pump([&] {
    l = list(102);
    return l.size() == 4 && byMac(l, 0xaa) && byMac(l, 0xaa)->has(zl::string_id(807));
  })) << l.size();
  const zl::message* a = byMac(l, 0xaa);
  EXPECT_TRUE(a->get(zl::bool_id(806), false));
  EXPECT_EQ(a->get(zl::string_id(807), string()), "phone");
  EXPECT_EQ(a->get(zl::be32_id(41), 0u), 0x1400000au) << "10.0.0.20, from the lease";
  EXPECT_EQ(a->get(zl::u32_id(10), 0u), 11u);
  EXPECT_EQ(a->get(zl::u32_id(7), 0u), 60u);
  EXPECT_FALSE(a->get(zl::bool_id(804), true));
  const vector<uint32_t> h = a->get(zl::u32_array_id(800), vector<uint32_t>());
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h[1], 60u) << "the signal is 49159";
  ASSERT_TRUE(byMac(l, 0xbb));
  EXPECT_TRUE(byMac(l, 0xbb)->get(zl::bool_id(804), false)) << "on the guest interface";
  ASSERT_TRUE(byMac(l, 0xcc));
  EXPECT_FALSE(byMac(l, 0xcc)->get(zl::bool_id(806), true)) << "known only from its lease";
  ASSERT_TRUE(byMac(l, 0xdd));
  EXPECT_FALSE(byMac(l, 0xdd)->get(zl::bool_id(802), true));
  EXPECT_FALSE(byMac(l, 0xee));
  EXPECT_FALSE(byMac(l, 0x77));
}

// Command 7 writes the "wifi" entry form (0x9000 = MAC) and replies the
// owner's refusal; command 8 removes the entry.
TEST_F(WifiClients, AllowAndDenyAClient) {
  client.subscribe({loop->service(), 102}, CMD_NOTIFY);
  ASSERT_TRUE(pump([&] { return list(102).size() == 4; }));
  zl::message rule;
  rule.set(zl::string_id(1), R"({"name": "full", "path": [138, 8], "cmd": "addobj", "refuse": "no room"})");
  ASSERT_FALSE(zl::isError(env.command({138}, faketable::CMD_FT_RULES, rule)));
  zl::message m;
  m.set(zl::raw_id(1), mac(0xcc));
  zl::message r = ask(102, ClientMonitor::CMD_ALLOW, m);
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  EXPECT_STREQ(zl::getError(r).c_str(), "no room");
  zl::message drop;
  drop.set(zl::string_id(1), "full");
  ASSERT_FALSE(zl::isError(env.command({138}, faketable::CMD_FT_DROP, drop)));

  EXPECT_FALSE(zl::isError(ask(102, ClientMonitor::CMD_ALLOW, m)));
  EXPECT_EQ(zl::getErrno(ask(102, ClientMonitor::CMD_ALLOW, m)), ERR_EXISTS);
  zl::message all = env.command({138, 8}, CMD_GETALL);
  bool found = false;
  for (const zl::message& e : all.get(STD_LIST, vector<zl::message>())) {
    vector<unsigned char> got = e.get(zl::raw_id(0x9000), vector<unsigned char>());
    if (got.size() == 6 && got[5] == 0xcc) found = !e.get(STD_DISABLED, true);
  }
  EXPECT_TRUE(found) << all.dump2().c_str();
  // The disabled entry of dd is enabled in place.
  m.set(zl::raw_id(1), mac(0xdd));
  EXPECT_FALSE(zl::isError(ask(102, ClientMonitor::CMD_ALLOW, m)));
  zl::message q;
  q.set(STD_ID, 1u);
  EXPECT_FALSE(env.command({138, 8}, CMD_GETOBJ, q).get(STD_DISABLED, true));
  EXPECT_FALSE(zl::isError(ask(102, ClientMonitor::CMD_DENY, m)));
  ASSERT_TRUE(pump([&] { return zl::isError(env.command({138, 8}, CMD_GETOBJ, q)); }));
  EXPECT_EQ(zl::getErrno(ask(102, ClientMonitor::CMD_DENY, m)), ERR_NOTFOUND);
}

}  // namespace
