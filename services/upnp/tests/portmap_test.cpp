// The port-mapping actions over a scripted firewall: answer codes, the
// placeholder entry, table order, the rule messages and what happens to a
// mapping whose rule removal fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"
#include "services/upnp/portmap.h"
#include "services/upnp/portmap_cleanup.h"

using upnp::PortMapper;

namespace {

// Plain copies for comparisons.
std::vector<std::string> sv(const vector<string>& v) {
  // The program's own string type is copied by data and size, so the length comes from the string
  // and not from a terminator.
  std::vector<std::string> r;
  for (const string& s : v) r.push_back(std::string(s.data(), s.size()));
  return r;
}
template <class T>
std::vector<T> nv(const vector<T>& v) {
  return std::vector<T>(v.begin(), v.end());
}
typedef std::vector<std::string> Texts;

// Text that does not parse is recorded as a test failure, but the caller still gets an address
// back and carries on.
IPAddr ip(const char* text) {
  IPAddr a{0};
  EXPECT_TRUE(a.fromStr(text, unsigned(strlen(text))));
  return a;
}

// Records every request; answers with rising rule ids or scripted errors.
struct FakeRules : upnp::NatRules {
  // The command is kept beside the message, because that is what tells an added rule from a
  // changed or removed one.
  struct Sent {
    unsigned cmd;
    zl::message msg;
  };
  // Both lists are in call order, so an index is the position of a request. The first holds
  // requests that need an answer, the second those sent without one.
  vector<Sent> exchanged, sentOneWay;
  // The first rule added gets id 100 and the next 101; several tests expect exactly these numbers.
  uint32_t nextId = 100;
  // A scripted error stays in force for every later request of its kind until the test resets it.
  uint32_t failAdd = 0, failSet = 0, failRemove = 0;  // error code to answer, 0 = succeed

  zl::message exchange(zl::message msg, unsigned cmd) override {
    // Recording comes before the failure check, so refused requests count in the list as well.
    exchanged.push_back(Sent{cmd, msg});
    // Any command other than add or set takes the removal error.
    uint32_t fail = cmd == CMD_ADDOBJ ? failAdd : cmd == CMD_SETOBJ ? failSet : failRemove;
    if (fail) return zl::errorMsg(fail, "scripted");
    zl::message r;
    // An id carried by the request is answered unchanged, as when a lost rule is made again under
    // 100; otherwise the next number is handed out.
    if (cmd == CMD_ADDOBJ) r.set(STD_ID, msg.get(STD_ID, nextId++));
    return r;
  }
  void send(zl::message msg, unsigned cmd) override { sentOneWay.push_back(Sent{cmd, msg}); }
};

// The eight texts are in the order the add action takes them, which is also the order an entry is
// listed in. The defaults give an enabled mapping with lease 0, since a lease such as 3600 is
// refused with 725.
vector<string> addArgs(const char* remote, const char* ext, const char* proto, const char* intPort,
                       const char* client, const char* enabled = "1", const char* desc = "test",
                       const char* lease = "0") {
  return vector<string>{remote, ext, proto, intPort, client, enabled, desc, lease};
}

const IPAddr LAN_A = ip("192.168.88.10");
const IPAddr LAN_B = ip("192.168.88.11");
// A loopback address lets the refusal test bind a real listener on the router's external address.
const IPAddr WAN = ip("127.0.0.1");

struct Mapper : ::testing::Test {
  FakeRules rules;
  // Declared after rules because it is built on them: members are constructed in order and
  // destroyed in reverse. The 7 turns up as field 1 of each add message, and true switches the
  // placeholder entry on.
  PortMapper pm{rules, 7, WAN, true};
  vector<unsigned> counts;
  void SetUp() override {
    // Each callback value is kept, so a test can check both the numbers and how often the callback
    // ran.
    pm.onCountChange = [this](unsigned n) { counts.push_back(n); };
  }
  // With the placeholder on, index 0 is that entry and the first real mapping is index 1. Callers
  // that only want the texts leave code out.
  vector<string> generic(unsigned index, unsigned* code = nullptr) {
    vector<string> out;
    unsigned c = pm.getGenericPortMappingEntry(vector<string>{zl::str("%u", index)}, out);
    if (code) *code = c;
    return out;
  }
};

TEST_F(Mapper, RefusalsAnswerTheirCodesAndLeaveTheTableAlone) {
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back. The socket must stay open until the cases have run, or the port would no longer be in
  // use and the 729 row would fail.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = WAN.addr;
  socklen_t len = sizeof sa;
  ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ASSERT_EQ(0, listen(busy, 1));
  ASSERT_EQ(0, getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len));
  string busyPort = zl::str("%u", unsigned(ntohs(sa.sin_port)));

  struct Case {
    const char* what;
    vector<string> args;
    IPAddr requester;
    unsigned code;
  } cases[] = {
      {"lease", addArgs("", "4000", "TCP", "80", "192.168.88.10", "1", "x", "3600"), LAN_A, 725},
      {"wildcard port", addArgs("", "", "TCP", "80", "192.168.88.10"), LAN_A, 716},
      {"client is another host", addArgs("", "4000", "TCP", "80", "192.168.88.11"), LAN_A, 606},
      {"client 0.0.0.0", addArgs("", "4000", "TCP", "80", "0.0.0.0"), LAN_A, 606},
      {"client is a name", addArgs("", "4000", "TCP", "80", "host.lan"), LAN_A, 402},
      {"client empty", addArgs("", "4000", "TCP", "80", ""), LAN_A, 402},
      {"port the router uses", addArgs("", busyPort.c_str(), "TCP", "80", "192.168.88.10"), LAN_A, 729},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, pm.addPortMapping(c.requester, c.args)) << c.what;
  }
  // All rows share one mapper, so these three checks cover every refusal: no entry, no request to
  // the firewall and no count callback.
  EXPECT_EQ(0u, pm.size());
  EXPECT_TRUE(rules.exchanged.empty());
  EXPECT_TRUE(counts.empty());
  close(busy);
}

TEST_F(Mapper, PlaceholderComesFirstAndCountsAsAnEntry) {
  // The reported count includes the placeholder, while size() counts real mappings only; here they
  // are 1 and 0.
  EXPECT_EQ(1u, pm.reportedCount());
  unsigned code = 0;
  EXPECT_EQ((Texts{"", "0", "TCP", "0", "0.0.0.0", "0", "Dummy inactive rule for windows to work", "0"}), sv(generic(0, &code)));
  EXPECT_EQ(0u, code);
  // Only index 0 exists so far, so index 1 is past the end and answers 713.
  generic(1, &code);
  EXPECT_EQ(713u, code);

  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "4000", "UDP", "4001", "192.168.88.10", "0", "game")));
  // One callback with 2: the placeholder plus the new mapping.
  EXPECT_EQ((std::vector<unsigned>{2}), nv(counts));
  EXPECT_EQ((Texts{"", "4000", "UDP", "4001", "192.168.88.10", "0", "game", "0"}), sv(generic(1)));

  vector<string> out;
  EXPECT_EQ(0u, pm.getSpecificPortMappingEntry(vector<string>{"", "0", "TCP"}, out));
  // The specific query returns an entry without its three key texts, leaving internal port,
  // client, enabled, description and lease. The description is therefore at index 3 here but at
  // index 6 in a generic answer.
  EXPECT_EQ("Dummy inactive rule for windows to work", out[3]);

  FakeRules r2;
  // With the last argument false there is no placeholder: the count starts at 0, index 0 answers
  // 713, and the lookup by key answers 714.
  PortMapper plain(r2, 7, WAN, false);
  EXPECT_EQ(0u, plain.reportedCount());
  out.clear();
  EXPECT_EQ(713u, plain.getGenericPortMappingEntry(vector<string>{"0"}, out));
  EXPECT_EQ(714u, plain.getSpecificPortMappingEntry(vector<string>{"", "0", "TCP"}, out));
}

TEST_F(Mapper, EntriesListInKeyOrderAndMatchOnlyTheirRemoteHost) {
  // Added out of order; listed by remote host (empty first), port, TCP before UDP.
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("10.0.0.7", "100", "TCP", "1", "192.168.88.10")));
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "200", "UDP", "2", "192.168.88.10")));
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "200", "TCP", "3", "192.168.88.10")));
  // A remote host that is not an address is accepted and stored as empty, so this entry is listed
  // first, as port 150 under the empty host.
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("not.an.address", "150", "TCP", "4", "192.168.88.10")));
  const char* expected[][3] = {{"", "150", "TCP"}, {"", "200", "TCP"}, {"", "200", "UDP"}, {"10.0.0.7", "100", "TCP"}};
  for (unsigned i = 0; i < 4; ++i) {
    // The offset of 1 skips the placeholder at index 0.
    vector<string> e = generic(i + 1);
    ASSERT_EQ(8u, e.size());
    EXPECT_EQ(expected[i][0], e[0]) << i;
    EXPECT_EQ(expected[i][1], e[1]) << i;
    EXPECT_EQ(expected[i][2], e[2]) << i;
  }
  vector<string> out;
  EXPECT_EQ(714u, pm.getSpecificPortMappingEntry(vector<string>{"", "100", "TCP"}, out));
  EXPECT_EQ(0u, pm.getSpecificPortMappingEntry(vector<string>{"10.0.0.7", "100", "TCP"}, out));
  EXPECT_EQ(714u, pm.deletePortMapping(LAN_A, vector<string>{"", "100", "TCP"}));
  EXPECT_EQ(0u, pm.deletePortMapping(LAN_A, vector<string>{"10.0.0.7", "100", "TCP"}));
  // Four were added and one deleted, so three mappings and the placeholder remain.
  EXPECT_EQ(4u, pm.reportedCount());
}

TEST_F(Mapper, AddMessageCarriesTheRuleFields) {
  // Enabled is "0" here, so the message must carry the disabled flag, and the angle brackets show
  // that the description enters the rule comment unescaped.
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("10.0.0.7", "8080", "UDP", "80", "192.168.88.10", "0", "<cam>")));
  ASSERT_EQ(1u, rules.exchanged.size());
  EXPECT_EQ(unsigned(CMD_ADDOBJ), rules.exchanged[0].cmd);
  const zl::message& m = rules.exchanged[0].msg;
  EXPECT_TRUE(m.get(STD_DYNAMIC, false));
  EXPECT_TRUE(m.get(STD_DISABLED, false));
  EXPECT_EQ(string("upnp 192.168.88.10: <cam>"), m.get(STD_COMMENT, string()));
  EXPECT_EQ(string("dstnat"), m.get(zl::string_id(39), string()));
  EXPECT_EQ(7u, m.get(zl::u32_id(1), 0u));
  // Single values are sent as ranges with equal ends: the remote host in 50 and 51, the external
  // address in 52 and 53, and the external port twice in 99.
  EXPECT_EQ(ip("10.0.0.7"), m.getIPAddr(zl::be32_id(50)));
  EXPECT_EQ(ip("10.0.0.7"), m.getIPAddr(zl::be32_id(51)));
  EXPECT_EQ(WAN, m.getIPAddr(zl::be32_id(52)));
  EXPECT_EQ(WAN, m.getIPAddr(zl::be32_id(53)));
  EXPECT_EQ((std::vector<uint32_t>{8080, 8080}), nv(m.get(zl::u32_array_id(99), vector<uint32_t>())));
  // The IP protocol number, 17 for UDP; the TCP rule further down carries 6.
  EXPECT_EQ(17u, m.get(zl::u32_id(11), 0u));
  EXPECT_EQ(22u, m.get(zl::u32_id(40), 0u));
  // The target is a range too: the client in 1000 and 1001, the internal port in 1002 and 1003.
  EXPECT_EQ(LAN_A, m.getIPAddr(zl::be32_id(1000)));
  EXPECT_EQ(LAN_A, m.getIPAddr(zl::be32_id(1001)));
  EXPECT_EQ(80u, m.get(zl::u32_id(1002), 0u));
  EXPECT_EQ(80u, m.get(zl::u32_id(1003), 0u));
  // A new rule is sent without an id; the firewall's answer supplies it.
  EXPECT_FALSE(m.has(STD_ID));

  // Without a remote host the source fields are absent.
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "8081", "TCP", "81", "192.168.88.10")));
  const zl::message& m2 = rules.exchanged[1].msg;
  EXPECT_FALSE(m2.has(zl::bool_id(418)));
  EXPECT_FALSE(m2.has(zl::be32_id(50)));
  EXPECT_EQ(6u, m2.get(zl::u32_id(11), 0u));
}

TEST_F(Mapper, SameKeyChangesTheRuleOnlyForItsOwnClient) {
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "5000", "TCP", "80", "192.168.88.10", "1")));
  // The same client again: the rule is changed, not added.
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "5000", "TCP", "81", "192.168.88.10", "0", "new")));
  // Request 0 was the add that got id 100; request 1 is the change, addressed to that id.
  ASSERT_EQ(2u, rules.exchanged.size());
  EXPECT_EQ(unsigned(CMD_SETOBJ), rules.exchanged[1].cmd);
  EXPECT_EQ(100u, rules.exchanged[1].msg.get(STD_ID, 0u));
  EXPECT_TRUE(rules.exchanged[1].msg.get(STD_DISABLED, false));
  EXPECT_EQ(81u, rules.exchanged[1].msg.get(zl::u32_id(1002), 0u));
  EXPECT_EQ(2u, pm.reportedCount());
  EXPECT_EQ((Texts{"", "5000", "TCP", "81", "192.168.88.10", "0", "new", "0"}), sv(generic(1)));

  // Another client can neither take the entry over nor delete it.
  EXPECT_EQ(718u, pm.addPortMapping(LAN_B, addArgs("", "5000", "TCP", "80", "192.168.88.11")));
  EXPECT_EQ(606u, pm.deletePortMapping(LAN_B, vector<string>{"", "5000", "TCP"}));
  // Still two requests, so both refusals were decided from the table without asking the firewall.
  EXPECT_EQ(2u, rules.exchanged.size());
  EXPECT_EQ(1u, pm.size());

  // A rule the firewall lost is made again under its old id.
  rules.failSet = ERR_NOTFOUND;
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "5000", "TCP", "82", "192.168.88.10")));
  // The refused change is request 2 and the new add request 3, hence four in all.
  ASSERT_EQ(4u, rules.exchanged.size());
  EXPECT_EQ(unsigned(CMD_ADDOBJ), rules.exchanged[3].cmd);
  EXPECT_EQ(100u, rules.exchanged[3].msg.get(STD_ID, 0u));
  // Any other refusal of the change answers 501 and keeps the entry.
  rules.failSet = ERR_FAILED;
  EXPECT_EQ(501u, pm.addPortMapping(LAN_A, addArgs("", "5000", "TCP", "83", "192.168.88.10")));
  // The entry keeps port 82 and not 83: a change reaches the table only if the firewall accepts
  // it.
  EXPECT_EQ("82", generic(1)[3]);
}

TEST_F(Mapper, TableHoldsAtMostOneHundredTwentyEightMappings) {
  // The mappings take external ports 20000 to 20127, so 30000 below is a new key and 20000 an
  // existing one.
  for (unsigned i = 0; i < upnp::MAX_PORT_MAPPINGS; ++i)
    ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", zl::str("%u", 20000 + i).c_str(), "UDP", "1", "192.168.88.10")));
  EXPECT_EQ(728u, pm.addPortMapping(LAN_A, addArgs("", "30000", "UDP", "1", "192.168.88.10")));
  // The placeholder does not use up one of the places.
  EXPECT_EQ(upnp::MAX_PORT_MAPPINGS, pm.size());
  // A change of an existing entry still goes through.
  EXPECT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "20000", "UDP", "2", "192.168.88.10")));
  // After a delete there is room again.
  ASSERT_EQ(0u, pm.deletePortMapping(LAN_A, vector<string>{"", "20001", "UDP"}));
  EXPECT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "30000", "UDP", "1", "192.168.88.10")));
}

TEST_F(Mapper, RefusedRuleRemovalKeepsTheMapping) {
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "6000", "TCP", "80", "192.168.88.10")));
  rules.failRemove = ERR_FAILED;
  EXPECT_EQ(501u, pm.deletePortMapping(LAN_A, vector<string>{"", "6000", "TCP"}));
  // The entry must outlast a refused removal, since its rule may still be active in the firewall
  // and a later delete needs the entry to find it.
  EXPECT_EQ(1u, pm.size());
  EXPECT_EQ("6000", generic(1)[1]);
  // Once the firewall removes it (or no longer knows it) the mapping goes.
  rules.failRemove = ERR_NOTFOUND;
  EXPECT_EQ(0u, pm.deletePortMapping(LAN_A, vector<string>{"", "6000", "TCP"}));
  EXPECT_EQ(0u, pm.size());
  // The add reported 2 and the successful delete 1; the refused delete in between reported
  // nothing.
  EXPECT_EQ((std::vector<unsigned>{2, 1}), nv(counts));
  // A failed add leaves the table as it was.
  rules.failAdd = ERR_FAILED;
  EXPECT_EQ(501u, pm.addPortMapping(LAN_A, addArgs("", "6001", "TCP", "80", "192.168.88.10")));
  EXPECT_EQ(0u, pm.size());
}

TEST_F(Mapper, AddressChangeRewritesEveryRule) {
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "7000", "TCP", "80", "192.168.88.10")));
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "7001", "UDP", "80", "192.168.88.10")));
  pm.setExternalAddress(ip("203.0.113.5"));
  // The new address goes out as one-way changes, one per mapping, so no answer is awaited and the
  // scripted errors play no part.
  ASSERT_EQ(2u, rules.sentOneWay.size());
  for (unsigned i = 0; i < 2; ++i) {
    const zl::message& m = rules.sentOneWay[i].msg;
    EXPECT_EQ(unsigned(CMD_SETOBJ), rules.sentOneWay[i].cmd);
    // Rules 100 and 101 belong to ports 7000 and 7001, which were added in table order, so the id
    // rises with the index.
    EXPECT_EQ(100u + i, m.get(STD_ID, 0u));
    EXPECT_TRUE(m.get(zl::bool_id(419), false));
    EXPECT_EQ(ip("203.0.113.5"), m.getIPAddr(zl::be32_id(52)));
    EXPECT_EQ(ip("203.0.113.5"), m.getIPAddr(zl::be32_id(53)));
  }
}

TEST(NatCleanup, UnconfirmedRemovalsAreRetriedUntilConfirmed) {
  FakeRules rules;
  PortMapper pm(rules, 7, WAN, true);
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "7100", "TCP", "80", "192.168.88.10")));
  ASSERT_EQ(0u, pm.addPortMapping(LAN_A, addArgs("", "7101", "TCP", "80", "192.168.88.10")));
  rules.failRemove = ERR_TIMEOUT;
  // Unlike a single delete, this empties the table even when removals fail, and returns the ids
  // not confirmed so that they can be handed to the cleanup.
  vector<uint32_t> failed = pm.removeAllRules();
  EXPECT_EQ((std::vector<uint32_t>{100, 101}), nv(failed));
  EXPECT_EQ(0u, pm.size());

  zl::ThinRunner runner;
  upnp::NatCleanup cleanup(rules, runner);
  cleanup.add(failed);
  cleanup.add(vector<uint32_t>{101});  // known ids are kept once
  EXPECT_EQ((std::vector<uint32_t>{100, 101}), nv(cleanup.pending()));
  // The retry is due after 60 seconds; the lower bound leaves one second for the test's own
  // running time.
  int due = runner.nextTimerMs();
  EXPECT_GT(due, 59000);
  EXPECT_LE(due, 60000);

  // Calling retry directly avoids the wait. The removals still time out, so both ids stay pending
  // and the timer is set again for the full delay.
  cleanup.retry();
  EXPECT_EQ(2u, cleanup.pending().size());
  EXPECT_GT(runner.nextTimerMs(), 59000);
  rules.failRemove = 0;
  size_t before = rules.exchanged.size();
  cleanup.retry();
  EXPECT_TRUE(cleanup.pending().empty());
  // One removal request per pending id, two in all.
  EXPECT_EQ(before + 2, rules.exchanged.size());
  // With nothing left to remove no timer is set, which the runner reports as -1.
  EXPECT_EQ(-1, runner.nextTimerMs());
}

}  // namespace
