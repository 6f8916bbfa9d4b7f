// The program's bus side, read with zcon: the neighbour table's listing
// orders and positioned listing, the LLDPDU notices by interface filter,
// mode 1, command 2, the identity data and the packet packer table.
#include <arpa/inet.h>
#include <net/if.h>

#include <fstream>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/discovery/lldp.h"
#include "services/discovery/tests/disc_env.h"

namespace {

using namespace disctest;

// An LLDPDU from 02:11:00:00:00:<tail> naming the IPv4 management address.
Frame lldpFrom(uint8_t tail, const std::string& identity, const char* ipv4 = nullptr, unsigned ttl = 120) {
  LldpAnnounce a;
  a.src = MacAddr{{0x02, 0x11, 0, 0, uint8_t(tail >> 8), tail}};
  a.chassis = a.src;
  a.portId = "p";
  a.identity = identity.c_str();
  if (ipv4) inet_pton(AF_INET, ipv4, &a.ipv4);
  uint8_t f[LLDP_FRAME_MAX];
  unsigned n = lldpCompose(a, f);
  Frame fr(f, f + n);
  const std::vector<uint8_t> ttl120 = {0x06, 0x02, 0x00, 0x78};
  auto at = std::search(fr.begin(), fr.end(), ttl120.begin(), ttl120.end());
  at[2] = uint8_t(ttl >> 8);
  at[3] = uint8_t(ttl);
  return fr;
}

// The STD_IDs of a listing, in the order printed.
std::vector<int> idsOf(const std::string& listing) {
  std::vector<int> ids;
  for (size_t at = listing.find("STD_ID u32 = "); at != std::string::npos; at = listing.find("STD_ID u32 = ", at + 1))
    ids.push_back(atoi(listing.c_str() + at + 13));
  return ids;
}

// The STD_IDs of [10,1]'s listing as service `service` gets it (zcon is a
// client of its own number): a bus client in this process.
std::vector<int> listAs(const std::string& root, unsigned service) {
  setenv("OMBRELIX_ROOT", root.c_str(), 1);
  setenv("ZL_SERVICE", std::to_string(service).c_str(), 1);
  std::vector<int> ids;
  {
    zl::Looper loop;
    zl::Handler client;
    loop.addHandler(1, &client);
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{10, 1});
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    zl::message reply = client.exchangeMessage(req, 5000);
    if (const vector<zl::message>* list = reply.find(STD_LIST))
      for (const zl::message& m : *list) ids.push_back(int(m.get(STD_ID, 0u)));
    loop.removeHandler(1);
  }
  unsetenv("ZL_SERVICE");
  return ids;
}

class Bus : public DiscEnv {
 protected:
  void SetUp() override {
    DiscEnv::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startStandard();
  }
  // Sends the frames until the table holds `count` records.
  bool learn(const std::vector<Frame>& frames, size_t count) {
    return waitUntil([&] {
      sendFromPeer(frames);
      return idsOf(table()).size() >= count;
    });
  }
  std::string ifArg() const { return "u32:2=" + std::to_string(ifId_); }
  void tickNow() { here_.zcon({"10,0", "2", "bool:1=true", ifArg()}); }
};

TEST_F(Bus, KeyOrderIdOrderAndPositionedListing) {
  // Created in the order 1, 2, 3; by IPv4 number 10.0.0.3 < 10.0.0.200 < 10.0.1.1.
  ASSERT_TRUE(learn({lldpFrom(1, "a", "10.0.1.1")}, 1));
  ASSERT_TRUE(learn({lldpFrom(2, "b", "10.0.0.200")}, 2));
  ASSERT_TRUE(learn({lldpFrom(3, "c", "10.0.0.3")}, 3));
  EXPECT_EQ(idsOf(table()), (std::vector<int>{3, 2, 1})) << "key order";
  EXPECT_EQ(listAs(here_.root(), 34), (std::vector<int>{1, 2, 3})) << "service 34";
  EXPECT_EQ(listAs(here_.root(), 35), (std::vector<int>{3, 2, 1})) << "service 35";
  // Paged: the cookie continues in key order.
  EXPECT_EQ(idsOf(here_.zcon({"--limit", "1", "10,1", "getall"})), (std::vector<int>{3, 2, 1}));

  std::string I = std::to_string(ifId_);
  struct Case {
    std::string position, limit;
    std::vector<int> ids;  // empty: ERR_NOTFOUND
  } cases[] = {
      {"{}", "50", {1, 2, 3}},
      {"{u32:4=" + I + ",u32:0xfe0001=2}", "50", {2, 3}},
      {"{u32:4=" + I + ",u32:0xfe0001=2,bool:0xfe0007=true}", "50", {3}},
      {"{u32:4=" + I + ",u32:0xfe0001=3,bool:0xfe0007=true}", "50", {}},
      {"{u32:4=" + I + ",u32:0xfe0001=9}", "50", {}},
      {"{u32:4=" + I + ",u32:0xfe0001=1}", "2", {1, 2}},
  };
  for (const Case& c : cases) {
    std::string out = here_.zcon({"10,1", "getall", "msg:0xfe001b=" + c.position, "u32:0xfe0004=" + c.limit});
    if (c.ids.empty()) {
      EXPECT_NE(out.find("ERR_NOTFOUND"), std::string::npos) << c.position << out;
    } else {
      EXPECT_EQ(idsOf(out), c.ids) << c.position << out;
    }
  }

  // A record that expired (TTL 0) and was aged out by the interface's tick
  // is no start any more.
  sendFromPeer({lldpFrom(2, "b", "10.0.0.200", 0)});
  ASSERT_TRUE(waitUntil([&] {
    tickNow();
    return idsOf(table()).size() == 2;
  })) << table();
  std::string out = here_.zcon({"10,1", "getall", "msg:0xfe001b={u32:4=" + I + ",u32:0xfe0001=2}"});
  EXPECT_NE(out.find("ERR_NOTFOUND"), std::string::npos) << out;
}

TEST_F(Bus, PositionedListingHoldsAtMostFifty) {
  std::vector<Frame> many;
  for (unsigned i = 1; i <= 60; i++) many.push_back(lldpFrom(uint8_t(i), "n" + std::to_string(i)));
  ASSERT_TRUE(learn(many, 60));
  for (const char* limit : {"0", "1000", "1", "50"}) {
    std::string out = here_.zcon({"10,1", "getall", "msg:0xfe001b={}", std::string("u32:0xfe0004=") + limit});
    size_t want = std::string(limit) == "1" ? 1 : 50;
    EXPECT_EQ(idsOf(out).size(), want) << limit;
  }
}

TEST_F(Bus, LldpduNoticesOnlyForTheFilteredInterface) {
  ASSERT_TRUE(waitUntil([&] { return here_.log().find("chassis mac:") != std::string::npos; }));
  ASSERT_TRUE(learn({lldpFrom(5, "noticed")}, 1));
  std::string mine = "u32[]:19=" + std::to_string(ifId_), other = "u32[]:19=" + std::to_string(ifId_ + 7);
  // A new subscriber naming the interface gets the stored LLDPDU at once.
  std::string got = here_.zcon({"--count", "1", "--for", "4", "10,1", "watch", "0x1000e", mine});
  EXPECT_NE(got.find("0x4 u32 = " + std::to_string(ifId_)), std::string::npos) << got;
  EXPECT_NE(got.find("0x14 raw = 0207040211000000050402057006020078"), std::string::npos) << "the LLDPDU: " << got;
  EXPECT_NE(got.find("0x15 raw = " + macHex("dnsv0")), std::string::npos) << "our chassis: " << got;
  // Naming another interface: nothing, although the neighbour keeps sending.
  pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < 15; i++) {
      sendFromPeer({lldpFrom(5, "noticed")});
      usleep(200000);
    }
    _exit(0);
  }
  got = here_.zcon({"--count", "1", "--for", "3", "10,1", "watch", "0x1000e", other});
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(got.find("0x14 raw"), std::string::npos) << got;
}

TEST_F(Bus, ModeOneEmptiesTheTableAndIgnoresFrames) {
  ASSERT_TRUE(learn({lldpFrom(6, "before")}, 1));
  ASSERT_TRUE(here_.zconOk({"20,17", "set", "u32:56=1"}));
  ASSERT_TRUE(waitUntil([&] { return idsOf(table()).empty(); })) << table();
  sendFromPeer({lldpFrom(6, "before"), lldpFrom(7, "during")});
  usleep(300000);
  EXPECT_TRUE(idsOf(table()).empty()) << table();
  // Back to mode 0: nothing comes back by itself; new frames are taken.
  ASSERT_TRUE(here_.zconOk({"20,17", "set", "u32:56=0"}));
  EXPECT_TRUE(idsOf(table()).empty()) << table();
  ASSERT_TRUE(learn({lldpFrom(8, "after")}, 1));
  EXPECT_EQ(table().find("\"before\""), std::string::npos);
}

TEST_F(Bus, CommandTwoUserTlvsDestinationAndOverride) {
  // A user TLV (type 127, OUI 00-11-22, subtype 9, "hi") goes into every
  // LLDPDU, to the destination given.
  ASSERT_TRUE(here_.zconOk({"10,0", "2", ifArg(), "raw:4=fe06001122096869", "raw:3=0180c2000003"}));
  std::vector<Frame> seen;
  ASSERT_TRUE(waitUntil([&] {
    seen = capture(peer_.holder(), "dnsv1", 0x88cc, 2500, 1);
    return !seen.empty() && holds(seen[0], {0xfe, 0x06, 0x00, 0x11, 0x22, 0x09, 'h', 'i', 0x00, 0x00});
  }, 15000)) << here_.log();
  EXPECT_TRUE(holds(seen[0], {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03})) << "destination";
  // Malformed vectors are refused: one entry running past the end, one too
  // long for an LLDPDU.
  std::string out = here_.zcon({"10,0", "2", ifArg(), "raw:4=fe0a0011220968"});
  EXPECT_NE(out.find("SYS_ERRNO"), std::string::npos) << out;
  std::string big = "0bff";  // type 5, 511 bytes, five times
  big += std::string(1022, '6');
  std::string five = big + big + big + big + big;
  out = here_.zcon({"10,0", "2", ifArg(), "raw:4=" + five});
  EXPECT_NE(out.find("SYS_ERRNO"), std::string::npos) << "2560 bytes of user TLVs accepted";
  // A false override: no discovery on the interface at all.
  ASSERT_TRUE(here_.zconOk({"10,0", "2", ifArg(), "bool:4=false"}));
  ASSERT_TRUE(waitUntil([&] { return here_.log().find("ether1 discover: disable") != std::string::npos; }));
  // Removing the options selects it again by the list.
  ASSERT_TRUE(here_.zconOk({"10,0", "2", ifArg(), "bool:1=true"}));
  ASSERT_TRUE(waitUntil([&] { return countOf(here_.log(), "ether1 discover: enable") == 2; })) << here_.log();
}

TEST_F(Bus, PackerTableLoadsModulesAndListsCapableNeighbours) {
  std::string insmodLog = here_.root() + "/ram/insmod.log", rmmodLog = here_.root() + "/ram/rmmod.log";
  std::string I = std::to_string(ifId_);
  // An interface without Ethernet framing cannot pack.
  int plain = here_.addInterface("tun1", "tun1", 0xffffffffu, "", 1, 0x80400);
  std::string out = here_.zcon({"10,2", "addobj", "u32:4=" + std::to_string(plain)});
  EXPECT_NE(out.find("packing for this interface is not possible"), std::string::npos) << out;
  ASSERT_TRUE(here_.zconOk({"10,2", "addobj", "u32:4=" + I, "u32:1=1", "u32:2=1", "u32:3=1000"}));
  out = here_.zcon({"10,2", "addobj", "u32:4=" + I});
  EXPECT_NE(out.find("packing for this interface already exists"), std::string::npos) << out;
  EXPECT_EQ(slurp(insmodLog), "net/sched/proto_agr.ko \nnet/sched/sch_agr.ko \n");
  // The packing command for the interface went to [20,0], empty for now.
  ASSERT_TRUE(waitUntil([&] { return here_.ruleCount("20", "packing") >= 1; })) << here_.ruleState("20", "packing");
  std::string rec = here_.ruleState("20", "packing");
  EXPECT_EQ(rec.find("0x1 raw[]"), std::string::npos) << rec;
  // A module that does not load refuses the entry and keeps the counts.
  std::ofstream(here_.root() + "/ram/insmod.refuse") << "net/sched/proto_agr.ko\n";
  ASSERT_TRUE(here_.zconOk({"10,2", "removeobj", "STD_ID=1"}));
  EXPECT_EQ(slurp(rmmodLog), "net/sched/proto_agr.ko\nnet/sched/sch_agr.ko\n");
  out = here_.zcon({"10,2", "addobj", "u32:4=" + I});
  EXPECT_NE(out.find("could not load packing module"), std::string::npos) << out;
  EXPECT_NE(here_.zcon({"10,2", "getall"}).find("STD_ID") , 0u);
  EXPECT_EQ(idsOf(here_.zcon({"10,2", "getall"})).size(), 0u);
  // Stored: the entry survives a restart of the program and takes its
  // modules again.
  unlink((here_.root() + "/ram/insmod.refuse").c_str());
  ASSERT_TRUE(here_.zconOk({"10,2", "addobj", "u32:4=" + I, "u32:1=0"}));
  here_.discovery().stop();
  ASSERT_TRUE(here_.startDiscovery("PACKER: addFromStore: " + I)) << here_.log();
  EXPECT_EQ(idsOf(here_.zcon({"10,2", "getall"})).size(), 1u);
}

TEST_F(Bus, IdentityCutToAHundredAndRequestsRepeated) {
  here_.discovery().stop();
  std::string longName(150, 'x');
  ASSERT_TRUE(here_.zconOk({"24,1", "set", "str:12=" + longName}));
  // The system identity service answers its first request with an error:
  // nothing is announced until a later request is answered.
  ASSERT_TRUE(here_.rules("65", R"({"name":"gets","path":[65,0],"cmd":"get","fail":1})"));
  ASSERT_TRUE(here_.startDiscovery("omxIdentity: " + longName.substr(0, 100) + "\n")) << here_.log();
  EXPECT_TRUE(capture(peer_.holder(), "dnsv1", 0x88cc, 3000, 1).empty()) << "announced without a system id";
  // An identity notice restarts the tick, which asks again.
  ASSERT_TRUE(here_.zconOk({"24,1", "set", "str:12=" + longName + "y"}));
  ASSERT_TRUE(waitUntil([&] {
    return here_.log().find("new omxIdentity: " + longName.substr(0, 100) + "\n") != std::string::npos;
  })) << here_.log();
  std::vector<Frame> seen;
  ASSERT_TRUE(waitUntil([&] {
    seen = capture(peer_.holder(), "dnsv1", 0x88cc, 2500, 1);
    return !seen.empty();
  }, 8000)) << here_.log();
  std::vector<uint8_t> name = {0x0a, 100};
  name.insert(name.end(), 100, 'x');
  EXPECT_TRUE(holds(seen[0], name)) << "System Name of 100 characters";
  EXPECT_EQ(here_.ruleCount("65", "gets"), 2u) << "the failed request and the answered one";
}

}  // namespace
