// Port mapping end to end: handler 105 of quick setup writes its rules into
// the real `netstub` (service 20), whose NAT rules are nft rules, in the
// test's own network namespace joined by veth pairs to a LAN and a WAN
// namespace (the set-up of netstub's NAT tests). A TCP and a UDP mapping
// carry socat traffic from the WAN host to the LAN host; after removal the
// kernel rule is gone and the traffic no longer passes.
#include <net/if.h>

#include "platform/netstub/tests/nat_env.h"
#include "services/brisconf/tests/router_fixture.h"

namespace {

using bristest::ip;
using bristest::waitFor;
using nattest::kLanHost;
using nattest::kRouterLan;
using nattest::kRouterWan;
using nattest::kWanHost;

class PortMapEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces and nft";
    if (netns::findProgram("socat").empty() || netns::findProgram("nft").empty()) GTEST_SKIP() << "no socat or nft";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(lan_.start());
    ASSERT_TRUE(wan_.start());
    ASSERT_TRUE(nattest::vethTo(lan_, "nlan0", kRouterLan, "nlan1", kLanHost));
    ASSERT_TRUE(nattest::vethTo(wan_, "nwan0", kRouterWan, "nwan1", kWanHost));
    ASSERT_TRUE(lan_.in({netns::findProgram("ip"), "route", "add", "default", "via", kRouterLan}));
    testsupport::writeText("/proc/sys/net/ipv4/ip_forward", "1\n");
    env.setUp();
    setenv("ZL_NOLEAVE", "1", 1);
    env.fakes.push_back(env.spawn({bristest::bin("netstub")}, env.root + "/netstub.log", "20"));
    ASSERT_TRUE(env.waitBus(20)) << bristest::readText(env.root + "/netstub.log");
    for (const bristest::Fake& f : bristest::kFakes) env.startFake(f.service, f.fixture);
    // The "WAN" interface list holds the WAN veth.
    zl::message list;
    list.set(STD_NAME, "WAN");
    zl::message r = env.command({20, 90}, CMD_ADDOBJ, list);
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    zl::message member;
    member.set(zl::u32_id(1), if_nametoindex("nwan0"));
    member.set(zl::u32_id(2), r.get(STD_ID, 0u));
    ASSERT_FALSE(zl::isError(env.command({20, 91}, CMD_ADDOBJ, member)));
    env.startBrisconf();
  }
  void TearDown() override {
    for (netns::Process& p : peers_) p.stop();
    peers_.clear();
    env.brisconf.stop();
    for (netns::Process& p : env.fakes) p.stop();
    env.fakes.clear();
  }
  std::string fromWan(const std::string& proto, unsigned port) {
    std::string ping = env.root + "/ping.txt";
    bristest::writeText(ping, "ping\n");
    std::string to = (proto == "udp" ? "UDP:" : "TCP:") + std::string(kRouterWan) + ":" + std::to_string(port);
    return netns::outputIn(wan_.holder(), {netns::findProgram("socat"), "-T", "3", "OPEN:" + ping + "!!STDOUT", to});
  }
  void startLanServer(const std::string& proto, unsigned port, const std::string& answer) {
    std::string listen = (proto == "udp" ? "UDP-RECVFROM:" : "TCP-LISTEN:") + std::to_string(port) + ",fork" +
                         (proto == "udp" ? "" : ",reuseaddr");
    peers_.push_back(lan_.run({netns::findProgram("socat"), listen, "SYSTEM:echo " + answer},
                              env.root + "/peer" + std::to_string(peers_.size()) + ".log"));
  }
  std::string nftTable() {
    return netns::outputIn(0, {netns::findProgram("nft"), "-j", "list", "table", "ip", nattest::kTable});
  }

  netns::Namespace lan_, wan_;
  std::vector<netns::Process> peers_;
  bristest::Env env;
};

TEST_F(PortMapEndToEnd, TcpAndUdpMappingsCarryWanTrafficToTheLanHost) {
  // The page of mode 6 stays open, so the mode keeps its interface lists.
  zl::Looper loop;
  zl::Handler page;
  loop.addHandler(1, &page);
  page.subscribe({166, 6}, CMD_NOTIFY);
  zl::message get;
  get.set(SYS_TO, vector<uint32_t>{166, 6});
  get.set(SYS_CMD, CMD_GET);
  get.set(SYS_USER, "admin");
  ASSERT_FALSE(zl::isError(page.exchangeMessage(get, 30000)));

  struct Case {
    const char* proto;
    uint32_t number;
    unsigned wanPort, lanPort;
    const char* answer;
  } cases[] = {{"tcp", 6, 8080, 8000, "lan-tcp"}, {"udp", 17, 5353, 5000, "lan-udp"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.proto);
    startLanServer(k.proto, k.lanPort, k.answer);
    EXPECT_EQ(fromWan(k.proto, k.wanPort).find(k.answer), std::string::npos) << "reached without a mapping";
    zl::message m;
    m.set(zl::u32_id(1), k.number);
    m.set(zl::u32_id(2), k.wanPort);
    m.set(zl::be32_id(3), ip(kLanHost));
    m.set(zl::u32_id(4), k.lanPort);
    m.set(SYS_USER, "admin");
    zl::message r = env.command({166, 105}, CMD_ADDOBJ, m, 30000);
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
    std::string table;
    EXPECT_TRUE(waitFor([&] { return (table = nftTable()).find("\"right\": \"nwan0\"") != std::string::npos; }, 20000))
        << table;
    EXPECT_TRUE(waitFor([&] { return fromWan(k.proto, k.wanPort).find(k.answer) != std::string::npos; }, 20000));

    zl::message rm;
    rm.set(STD_ID, r.get(STD_ID, 0u));
    rm.set(SYS_USER, "admin");
    ASSERT_FALSE(zl::isError(env.command({166, 105}, CMD_REMOVEOBJ, rm, 30000)));
    // The removal is sent on the mapping's next pass.
    EXPECT_TRUE(waitFor([&] { return (table = nftTable()).find("\"dnat\"") == std::string::npos; }, 20000)) << table;
    EXPECT_EQ(fromWan(k.proto, k.wanPort).find(k.answer), std::string::npos) << "reached after removal";
  }
  page.unsubscribe({166, 6}, CMD_NOTIFY);
  loop.runner().runOnce(20);
  loop.removeHandler(1);
}

}  // namespace
