// Handlers 102 and 103 in this process's loop against stand-ins for the
// wireless service (88: [88,1] registrations, [88,2] client entries,
// [88,156] entries), the DHCP server's leases ([23,1]) and the interfaces
// ([20,0]: radio 5, guest interface 6).
#include "services/brisconf/tests/client_monitor_rig.h"

namespace {

using bristest::mac;
using namespace brisconf;

// The MACs decide which source each client comes from: aa is registered and leased, bb is only
// registered, cc has only a lease, dd has only a disabled client entry, and ee exists only in
// table 156. Handler 102 should therefore list four clients and handler 103 should show ee.
const char* kWireless = R"({"tables": [
  {"handler": 1, "objects": [
    {"id": 1, "raw:1": "0200000000aa", "u32:7": 60, "u32:2": 5, "u32:10": 11},
    {"id": 2, "raw:1": "0200000000bb", "u32:7": 70, "u32:2": 6, "u32:10": 12}]},
  {"handler": 2, "objects": [{"id": 1, "raw:1": "0200000000dd", "u32:4": 0, "bool:STD_DISABLED": true}]},
  {"handler": 156, "objects": [{"id": 1, "raw:1": "0200000000ee", "u32:5": 40, "u32:7": 3, "str:13": "mesh"}]}]})";
const char* kLeases = R"({"tables": [{"handler": 1, "objects": [
  {"id": 1, "raw:112": "0200000000aa", "str:115": "phone", "ip:111": "10.0.0.20"},
  {"id": 2, "raw:112": "0200000000cc", "str:115": "laptop", "ip:111": "10.0.0.21"}]}]})";
// Both interfaces are of type 35, but only 5 carries field 2001. That makes 5 the radio, while 6,
// where bb is registered, counts as the guest interface.
const char* kIfaces = R"({"tables": [{"handler": 0, "objects": [
  {"id": 5, "u32:0x10001": 35, "u32:2001": 1}, {"id": 6, "u32:0x10001": 35}]}]})";

class Clients : public bristest::ClientMonitorRig {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFake(88, kWireless);
    env.startFake(23, kLeases);
    env.startFake(20, kIfaces);
    startLoop({88, 2});
    radio = addMonitor(102, ClientMonitor::RADIO_CLIENTS, true);
    other = addMonitor(103, ClientMonitor::ENTRIES_156, false);
    addHandlers();
  }

  // Borrowed pointers: the rig's monitors list owns both objects and frees them in TearDown.
  ClientMonitor* radio = nullptr;
  ClientMonitor* other = nullptr;
};

TEST_F(Clients, MergesRegistrationsLeasesAndEntries) {
  EXPECT_EQ(radio->radio(), 5u);
  client.subscribe({loop->service(), 102}, CMD_NOTIFY);
  vector<zl::message> l;
  // Polled because the mirrors fill while the loop runs; the four are aa, bb, cc and dd.
  ASSERT_TRUE(pump([&] {
    l = list(102);
    return l.size() == 4;
  }));
  // byMac returns a pointer into l, so a and c are valid only until l is assigned again further
  // down.
  const zl::message* a = byMac(l, 0xaa);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->get(zl::bool_id(806), false));
  EXPECT_EQ(a->get(zl::string_id(807), string()), "phone");
  EXPECT_FALSE(a->get(zl::bool_id(804), true));
  EXPECT_EQ(a->get(zl::u32_id(10), 0u), 11u);
  // History is stored as pairs of numbers, so two elements mean at least one sample.
  EXPECT_GE(a->get(zl::u32_array_id(800), vector<uint32_t>()).size(), 2u);
  ASSERT_TRUE(byMac(l, 0xbb));
  EXPECT_TRUE(byMac(l, 0xbb)->get(zl::bool_id(804), false)) << "on the guest interface";
  const zl::message* c = byMac(l, 0xcc);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->get(zl::bool_id(806), true)) << "known only from its lease";
  ASSERT_TRUE(byMac(l, 0xdd));
  EXPECT_FALSE(byMac(l, 0xdd)->get(zl::bool_id(802), true));

  // A client that leaves the registration table without a lease goes, and
  // its id is freed.
  uint32_t bId = byMac(l, 0xbb)->get(STD_ID, 0u);
  ASSERT_TRUE(env.remove(88, 1, 2));
  // Waiting for bb to vanish before ff is added matters: while bb is still listed it holds the id
  // that ff is expected to get.
  ASSERT_TRUE(pump([&] {
    vector<zl::message> now = list(102);
    return byMac(now, 0xbb) == nullptr;
  }));
  ASSERT_TRUE(env.addObjects(88, 1, R"({"raw:1": "0200000000ff", "u32:7": 50, "u32:2": 5})"));
  ASSERT_TRUE(pump([&] {
    l = list(102);
    return byMac(l, 0xff) != nullptr;
  }));
  EXPECT_EQ(byMac(l, 0xff)->get(STD_ID, 0u), bId) << "the freed id is handed out again";
  client.unsubscribe({loop->service(), 102}, CMD_NOTIFY);
  ASSERT_TRUE(pump([&] { return !radio->monitoring(); }));
}

// Mends a failure reported as success: an entry the wireless service
// refuses is the reply of command 7.
TEST_F(Clients, AllowAndDenyAClient) {
  client.subscribe({loop->service(), 102}, CMD_NOTIFY);
  ASSERT_TRUE(pump([&] { return list(102).size() == 4; }));
  zl::message rule;
  // The rule refuses only addobj on [88,2]. cc has no entry yet, so allowing it must add one and
  // meets the refusal.
  rule.set(zl::string_id(1), R"({"name": "full", "path": [88, 2], "cmd": "addobj", "refuse": "access list full"})");
  ASSERT_FALSE(zl::isError(env.command({88}, faketable::CMD_FT_RULES, rule)));
  zl::message m;
  m.set(zl::raw_id(1), mac(0xcc));
  zl::message r = ask(102, ClientMonitor::CMD_ALLOW, m);
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  EXPECT_STREQ(zl::getError(r).c_str(), "access list full");

  zl::message drop;
  drop.set(zl::string_id(1), "full");
  ASSERT_FALSE(zl::isError(env.command({88}, faketable::CMD_FT_DROP, drop)));
  // Success here also shows that the refused attempt left no entry behind; the repeat then finds
  // cc already allowed.
  EXPECT_FALSE(zl::isError(ask(102, ClientMonitor::CMD_ALLOW, m)));
  EXPECT_EQ(zl::getErrno(ask(102, ClientMonitor::CMD_ALLOW, m)), ERR_EXISTS);
  ASSERT_TRUE(pump([&] {
    vector<zl::message> now = list(102);
    const zl::message* c = byMac(now, 0xcc);
    return c && c->get(zl::bool_id(802), false);
  }));
  // The disabled entry of dd is enabled in place, not added again.
  m.set(zl::raw_id(1), mac(0xdd));
  EXPECT_FALSE(zl::isError(ask(102, ClientMonitor::CMD_ALLOW, m)));
  zl::message q;
  q.set(STD_ID, 1u);
  EXPECT_FALSE(env.command({88, 2}, CMD_GETOBJ, q).get(STD_DISABLED, true));

  m.set(zl::raw_id(1), mac(0x99));
  EXPECT_EQ(zl::getErrno(ask(102, ClientMonitor::CMD_DENY, m)), ERR_NOTFOUND);
  m.set(zl::raw_id(1), mac(0xcc));
  EXPECT_FALSE(zl::isError(ask(102, ClientMonitor::CMD_DENY, m)));
  EXPECT_EQ(zl::getErrno(ask(102, ClientMonitor::CMD_DENY, m)), ERR_NOTFOUND);

  // Commands 7 and 8 need policy bit 0x80; handler 103 has neither.
  m.set(SYS_POLICY, 0x7fu);
  // ask fills in a full policy only when none is set, so 0x7f, which lacks bit 0x80, reaches the
  // handler. The MAC is still cc, just denied, so the error does not come from an existing entry.
  EXPECT_TRUE(zl::isError(ask(102, ClientMonitor::CMD_ALLOW, m)));
  EXPECT_EQ(zl::getErrno(ask(103, ClientMonitor::CMD_ALLOW)), ERR_NOTIMP);
  client.unsubscribe({loop->service(), 102}, CMD_NOTIFY);
  pump([&] { return !radio->monitoring(); });
}

TEST_F(Clients, EntriesOf156) {
  client.subscribe({loop->service(), 103}, CMD_NOTIFY);
  vector<zl::message> l;
  ASSERT_TRUE(pump([&] {
    l = list(103);
    const zl::message* e = byMac(l, 0xee);
    return e && e->get(zl::string_id(808), string()) == "mesh";
  }));
  // Fields are renumbered on the way: the source's field 5 (40) is listed as 7, and its field 7
  // (3) as 10.
  EXPECT_EQ(byMac(l, 0xee)->get(zl::u32_id(7), 0u), 40u);
  EXPECT_EQ(byMac(l, 0xee)->get(zl::u32_id(10), 0u), 3u);
  client.unsubscribe({loop->service(), 103}, CMD_NOTIFY);
  pump([&] { return !other->monitoring(); });
}

TEST(ClientHistory, KeepsTheNewest2400Bytes) {
  vector<uint32_t> h;
  // 400 pairs would take 3200 bytes. The 2400 kept are 600 numbers, or 300 pairs, so pairs 0 to 99
  // are dropped and the list runs from 100 to 1399.
  for (uint32_t i = 0; i < 400; ++i) addHistory(h, i, 1000 + i);
  EXPECT_EQ(h.size() * sizeof(uint32_t), 2400u);
  EXPECT_EQ(h[0], 100u) << "the oldest pairs go first";
  EXPECT_EQ(h[h.size() - 1], 1399u);
}

}  // namespace
