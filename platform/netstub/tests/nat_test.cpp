// The NAT rules of netstub against the kernel: a destination-NAT rule and a
// masquerade rule each become one rule of netstub's own nft table (checked
// with `nft -j list table`) and really translate traffic between a WAN and
// a LAN namespace through the router running netstub (socat on both ends);
// changes and removals touch exactly the rule they name; the table goes when
// netstub ends, and a start after a kill removes what the killed run left.
#include "platform/netstub/tests/nat_env.h"

#include <net/if.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/tests/rawbus.h"

namespace nattest {
namespace {

class NatTest : public NatEnv {
 protected:
  // A DNAT rule: the router's WAN address, port `wanPort` of `proto` to the
  // LAN host's `lanPort`.
  std::vector<std::string> dnat(const std::string& proto, unsigned wanPort, unsigned lanPort) {
    std::string p = std::to_string(wanPort);
    return {"str:39=dstnat", "u32:40=22", "bool:404=true", "u32:11=" + std::string(proto == "udp" ? "17" : "6"),
            "bool:419=true", std::string("ip:52=") + kRouterWan, std::string("ip:53=") + kRouterWan,
            "bool:440=true", "u32[]:99=" + p + "," + p, "bool:1006=true", std::string("ip:1000=") + kLanHost,
            std::string("ip:1001=") + kLanHost, "bool:1007=true", "u32:1002=" + std::to_string(lanPort),
            "u32:1003=" + std::to_string(lanPort), "str:STD_COMMENT=test mapping"};
  }
  // What a socat client in the WAN namespace reads from `proto` to the
  // router's WAN address and `port` (it sends one line first).
  std::string fromWan(const std::string& proto, unsigned port) {
    std::string ping = dir_ + "/ping.txt";
    testsupport::writeText(ping, "ping\n");
    std::string to = (proto == "udp" ? "UDP:" : "TCP:") + std::string(kRouterWan) + ":" + std::to_string(port);
    return outputIn(wan_.holder(), {netns::findProgram("socat"), "-T", "3", "OPEN:" + ping + "!!STDOUT", to});
  }
  void startLanServer(const std::string& proto, unsigned port, const std::string& answer) {
    std::string listen = (proto == "udp" ? "UDP-RECVFROM:" : "TCP-LISTEN:") + std::to_string(port) + ",fork" +
                         (proto == "udp" ? "" : ",reuseaddr");
    startPeer(lan_, {netns::findProgram("socat"), listen, "SYSTEM:echo " + answer});
  }
};

// DNAT for TCP and UDP: the kernel rule has the request's match and target,
// a WAN client reaches the LAN server through it, and not without it.
TEST_F(NatTest, DestinationNatForwardsWanTrafficToTheLanHost) {
  struct Case {
    const char* proto;
    unsigned wanPort, lanPort;
    const char* answer;
  } cases[] = {{"tcp", 8080, 8000, "lan-tcp"}, {"udp", 5353, 5000, "lan-udp"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.proto);
    startLanServer(k.proto, k.lanPort, k.answer);
    EXPECT_EQ(fromWan(k.proto, k.wanPort).find(k.answer), std::string::npos) << "reached without a rule";
    int id = addRule(dnat(k.proto, k.wanPort, k.lanPort));
    ASSERT_GT(id, 0) << log();
    std::string rule = nftRule(id);
    ASSERT_FALSE(rule.empty()) << nftJson();
    EXPECT_NE(rule.find("\"chain\": \"dstnat\""), std::string::npos) << rule;
    EXPECT_NE(rule.find(std::string("\"right\": \"") + kRouterWan + "\""), std::string::npos) << rule;
    EXPECT_NE(rule.find(std::string("\"protocol\": \"") + k.proto + "\", \"field\": \"dport\"}}, \"right\": " +
                        std::to_string(k.wanPort)),
              std::string::npos)
        << rule;
    EXPECT_NE(rule.find(std::string("\"dnat\": {\"addr\": \"") + kLanHost + "\", \"port\": " +
                        std::to_string(k.lanPort) + "}"),
              std::string::npos)
        << rule;
    EXPECT_TRUE(waitFor([&] { return fromWan(k.proto, k.wanPort).find(k.answer) != std::string::npos; }, 20000));
  }
}

// A DNAT rule matching an interface list goes into the kernel as a match on
// the names of the list's members and forwards WAN traffic; a list with no members keeps the rule out of
// the kernel.
TEST_F(NatTest, InterfaceListBecomesAnInterfaceMatch) {
  const std::string wanList = "33554433", otherList = "33554439";
  ASSERT_TRUE(zconOk({"20,91", "add", "u32:1=" + std::to_string(if_nametoindex("nwan0")), "u32:2=" + wanList}))
      << log();
  ASSERT_TRUE(zconOk({"20,91", "add", "u32:1=" + std::to_string(if_nametoindex("nlan0")), "u32:2=" + wanList}))
      << log();
  startLanServer("tcp", 8100, "lan-listed");
  std::vector<std::string> fields = dnat("tcp", 8180, 8100);
  fields.push_back("bool:3002=true");
  fields.push_back("u32:1102=" + otherList);
  int empty = addRule(fields);
  ASSERT_GT(empty, 0) << log();
  EXPECT_EQ(nftRule(empty), "") << "a rule of an empty list reached the kernel";
  fields.back() = "u32:1102=" + wanList;
  int id = addRule(fields);
  ASSERT_GT(id, 0) << log();
  std::string rule = nftRule(id);
  EXPECT_NE(rule.find("{\"meta\": {\"key\": \"iifname\"}}, \"right\": {\"set\": [\"nlan0\", \"nwan0\"]}"), std::string::npos)
      << rule;
  EXPECT_TRUE(waitFor([&] { return fromWan("tcp", 8180).find("lan-listed") != std::string::npos; }, 20000));
  ASSERT_TRUE(removeRule(id));
  EXPECT_EQ(nftRule(id), "");
  // 2002 negates the list.
  fields.push_back("bool:2002=true");
  id = addRule(fields);
  ASSERT_GT(id, 0) << log();
  rule = nftRule(id);
  EXPECT_NE(rule.find("{\"op\": \"!=\", \"left\": {\"meta\": {\"key\": \"iifname\"}}"), std::string::npos) << rule;
}

// Masquerade, of the LAN's range and of everything leaving by the WAN
// interface (named by its id in the interface table): the WAN host sees the
// router's WAN address as the peer, and without the rule its answers cannot
// come back at all.
TEST_F(NatTest, MasqueradeGivesLanTrafficTheWanAddress) {
  startPeer(wan_, {netns::findProgram("socat"), "TCP-LISTEN:9000,fork,reuseaddr", "SYSTEM:echo peer=$SOCAT_PEERADDR"});
  std::string ping = dir_ + "/ping.txt";
  testsupport::writeText(ping, "ping\n");
  auto fromLan = [&] {
    return outputIn(lan_.holder(), {netns::findProgram("socat"), "-T", "3", "OPEN:" + ping + "!!STDOUT",
                                    std::string("TCP:") + kWanHost + ":9000,connect-timeout=2"});
  };
  std::string wanId = std::to_string(if_nametoindex("nwan0"));
  struct Case {
    const char* what;
    std::vector<std::string> fields;
    std::vector<std::string> expr;
  } cases[] = {
      {"source range",
       {"str:39=srcnat", "u32:40=21", "bool:418=true", "ip:50=10.91.0.0", "ip:51=10.91.0.255", "str:STD_COMMENT=masq. lan"},
       {"{\"range\": [\"10.91.0.0\", \"10.91.0.255\"]}"}},
      {"out-interface", {"str:39=srcnat", "u32:40=21", "bool:401=true", "u32:2=" + wanId, "bool:26=false"},
       {"{\"meta\": {\"key\": \"oifname\"}}, \"right\": \"nwan0\"}"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(fromLan().find("peer="), std::string::npos) << "answered without masquerade";
    int id = addRule(k.fields);
    ASSERT_GT(id, 0) << log();
    std::string rule = nftRule(id);
    ASSERT_FALSE(rule.empty()) << nftJson();
    EXPECT_NE(rule.find("\"chain\": \"srcnat\""), std::string::npos) << rule;
    for (const std::string& e : k.expr) EXPECT_NE(rule.find(e), std::string::npos) << rule;
    EXPECT_NE(rule.find("\"masquerade\""), std::string::npos) << rule;
    std::string seen;
    EXPECT_TRUE(waitFor(
        [&] { return (seen = fromLan()).find(std::string("peer=") + kRouterWan) != std::string::npos; }, 20000))
        << seen;
    ASSERT_TRUE(removeRule(id));
  }
}

// Removing, changing and disabling touch only the rule named: the others
// stay with their handles, in table order, and a rule of another table
// stays too.
TEST_F(NatTest, ChangesTouchExactlyTheirOwnRule) {
  std::string nft = netns::findProgram("nft");
  ASSERT_TRUE(netns::runWait({nft, "add", "table", "ip", "foreign"}));
  ASSERT_TRUE(netns::runWait({nft, "add", "chain", "ip", "foreign", "pre", "{ type nat hook prerouting priority -90; }"}));
  ASSERT_TRUE(netns::runWait({nft, "add", "rule", "ip", "foreign", "pre", "tcp", "dport", "7777", "dnat", "to", "10.91.0.9"}));
  int a = addRule(dnat("tcp", 8101, 80)), b = addRule(dnat("tcp", 8102, 80)), c = addRule(dnat("tcp", 8103, 80));
  ASSERT_TRUE(a > 0 && b > 0 && c > 0) << log();
  std::string ruleA = nftRule(a), ruleC = nftRule(c);

  ASSERT_TRUE(removeRule(b)) << log();
  EXPECT_TRUE(nftRule(b).empty());
  EXPECT_EQ(nftRule(a), ruleA);
  EXPECT_EQ(nftRule(c), ruleC);
  EXPECT_NE(nftJson("foreign").find("\"right\": 7777"), std::string::npos) << nftJson("foreign");

  // A new rule takes the free id and its place in id order; a change
  // rewrites the one rule and keeps it between its neighbours.
  int d = addRule(dnat("tcp", 8104, 80));
  ASSERT_EQ(d, b);
  ASSERT_TRUE(zconOk({"20,5", "setobj", "u32:STD_ID=" + std::to_string(c), "u32:1002=81", "u32:1003=81"})) << log();
  EXPECT_NE(nftRule(c).find("\"port\": 81}"), std::string::npos) << nftRule(c);
  EXPECT_EQ(nftRule(a), ruleA);
  std::string json = nftJson();
  EXPECT_LT(json.find("netstub rule " + std::to_string(a)), json.find("netstub rule " + std::to_string(d))) << json;
  EXPECT_LT(json.find("netstub rule " + std::to_string(d)), json.find("netstub rule " + std::to_string(c))) << json;

  // Disabled: kept in the table, gone from the kernel; enabled again: back
  // in its place.
  ASSERT_TRUE(zconOk({"20,5", "setobj", "u32:STD_ID=" + std::to_string(a), "bool:STD_DISABLED=true"}));
  EXPECT_TRUE(nftRule(a).empty());
  EXPECT_TRUE(zconOk({"20,5", "getobj", "u32:STD_ID=" + std::to_string(a)}));
  ASSERT_TRUE(zconOk({"20,5", "setobj", "u32:STD_ID=" + std::to_string(a), "bool:STD_DISABLED=false"}));
  json = nftJson();
  EXPECT_LT(json.find("netstub rule " + std::to_string(a)), json.find("netstub rule " + std::to_string(d))) << json;
  EXPECT_EQ(countOf(json, "\"rule\":"), 3u) << json;
  EXPECT_NE(nftJson("foreign").find("\"right\": 7777"), std::string::npos);
}

// Each way netstub ends: SIGTERM, SIGINT and the shutdown command delete the
// table; SIGKILL cannot, and the next start replaces the stale table with an
// empty one.
TEST_F(NatTest, TheTableGoesWithTheProgram) {
  enum How { TERM, INT, SHUTDOWN };
  struct Case {
    const char* what;
    How how;
  } cases[] = {{"SIGTERM", TERM}, {"SIGINT", INT}, {"shutdown command", SHUTDOWN}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_GT(addRule(dnat("tcp", 8201, 80)), 0) << log();
    ASSERT_FALSE(nftJson().empty());
    pid_t pid = netstub_.pid();
    if (k.how == SHUTDOWN) {
      rawbus::Client c(busSocket());
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.send(rawbus::request({20}, 0xfe0001, rawbus::ownClientPath(), 1)));
    } else {
      kill(pid, k.how == TERM ? SIGTERM : SIGINT);
    }
    int st = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20000)) << log();
    netstub_.release();
    EXPECT_TRUE(WIFEXITED(st)) << "status " << st;
    EXPECT_TRUE(nftJson().empty()) << nftJson();
    ASSERT_TRUE(startNetstub()) << log();
  }

  ASSERT_GT(addRule(dnat("tcp", 8202, 80)), 0);
  netstub_.stop();  // SIGKILL
  ASSERT_NE(nftJson().find("netstub rule"), std::string::npos) << "a killed run cannot clean up";
  ASSERT_TRUE(startNetstub()) << log();
  std::string json = nftJson();
  EXPECT_EQ(json.find("netstub rule"), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\": \"dstnat\""), std::string::npos) << json;
  EXPECT_FALSE(zcon({"20,5", "getall"}).find("STD_ID") != std::string::npos);
}

// Without root the rules are kept and answered but never reach the kernel:
// no table is made, and changes and removals still answer.
TEST_F(NatTest, ReadOnlyKeepsRulesAndLeavesTheKernelAlone) {
  if (netns::findProgram("setpriv").empty()) GTEST_SKIP() << "no setpriv";
  kill(netstub_.pid(), SIGTERM);
  ASSERT_TRUE(waitFor([&] { return waitpid(netstub_.pid(), nullptr, WNOHANG) == netstub_.pid(); }, 20000));
  netstub_.release();
  ASSERT_TRUE(nftJson().empty());
  ASSERT_TRUE(netns::runWait({"/bin/chown", "-R", "65534:65534", root_}));
  ASSERT_TRUE(startNetstub({netns::findProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"}))
      << log();
  EXPECT_NE(log().find("read-only"), std::string::npos) << log();
  int id = addRule(dnat("tcp", 8301, 80));
  ASSERT_GT(id, 0) << log();
  EXPECT_NE(zcon({"20,5", "getobj", "u32:STD_ID=" + std::to_string(id)}).find("test mapping"), std::string::npos);
  EXPECT_TRUE(zconOk({"20,5", "setobj", "u32:STD_ID=" + std::to_string(id), "u32:1002=81", "u32:1003=81"}));
  // The same checks as with root.
  EXPECT_NE(zcon({"20,5", "add", "str:39=dstnat", "u32:40=22"}).find("SYS_ERRNO"), std::string::npos);
  EXPECT_TRUE(nftJson().empty()) << nftJson();
  EXPECT_TRUE(removeRule(id));
}

}  // namespace
}  // namespace nattest
