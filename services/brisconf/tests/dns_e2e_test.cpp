// DNS end to end, in the test's own network namespace: the real `resolver`
// (service 14) with quick setup and the table stand-ins of the other
// owners. A LAN address changed through mode 6 moves the resolver's static
// entry of the router's local name, and `dig` gets the new address; a
// changed server list makes the resolver forward to an `unbound` in a
// second namespace.
#include "services/brisconf/tests/router_fixture.h"

namespace {

using bristest::ip;
using bristest::waitFor;

std::string dig(const std::string& digPath, const char* name, const char* server = "127.0.0.1") {
  std::string out = "/tmp/brisconf-dig-" + std::to_string(getpid());
  netns::Process p =
      netns::spawnIn(0, {digPath, "+short", "+tries=1", "+time=2", std::string("@") + server, name, "A"}, out);
  waitFor([&] { return !p.running(); }, 8000);
  p.stop();
  std::string text = bristest::readText(out);
  unlink(out.c_str());
  return text;
}

// The program set-up shared by the tests: stand-ins for every owner but the
// DNS service, which is the real resolver, answering remote requests.
void startAll(bristest::Env& env) {
  env.setUp();
  env.startFake(20, bristest::kNet);
  for (const bristest::Fake& f : bristest::kFakes)
    if (f.service != 14) env.startFake(f.service, f.fixture);
  env.fakes.push_back(env.spawn({bristest::bin("resolver")}, env.root + "/resolver.log", nullptr));
  ASSERT_TRUE(env.waitBus(14)) << bristest::readText(env.root + "/resolver.log");
  zl::message remote;
  remote.set(zl::bool_id(3), true);
  ASSERT_FALSE(zl::isError(env.command({14, 2}, CMD_SET, remote)));
}

TEST(DnsEndToEnd, LanAddressMovesTheLocalName) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  std::string digPath = netns::findProgram("dig");
  if (digPath.empty()) GTEST_SKIP() << "dig not installed";
  ASSERT_TRUE(netns::enterOwnNetns());
  bristest::Env env;
  startAll(env);
  zl::message entry;
  entry.set(zl::string_id(1), "router.lan");
  entry.set(zl::be32_id(5), ip("10.0.0.1"));
  ASSERT_FALSE(zl::isError(env.command({14, 3}, CMD_ADDOBJ, entry)));
  ASSERT_TRUE(waitFor([&] { return dig(digPath, "router.lan") == "10.0.0.1\n"; }, 10000));

  env.startBrisconf();
  zl::message set;
  set.set(zl::be32_id(5), ip("192.168.7.1"));
  set.set(zl::be32_id(11), ip("255.255.255.0"));
  set.set(zl::be32_id(12), 0u);
  set.set(zl::be32_id(13), 0u);
  set.set(SYS_USER, "admin");
  zl::message r = env.command({166, 6}, CMD_SET, set, 30000);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
  std::string got;
  EXPECT_TRUE(waitFor([&] { return (got = dig(digPath, "router.lan")) == "192.168.7.1\n"; }, 10000)) << got;
  env.brisconf.stop();
}

TEST(DnsEndToEnd, ServerListForwardsToUnbound) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  std::string digPath = netns::findProgram("dig"), unbound = netns::findProgram("unbound");
  if (digPath.empty() || unbound.empty()) GTEST_SKIP() << "dig or unbound not installed";
  ASSERT_TRUE(netns::enterOwnNetns());
  netns::PeerNetns peer;
  ASSERT_TRUE(peer.start());
  bristest::Env env;
  startAll(env);
  std::string conf = env.root + "/unbound.conf";
  bristest::writeText(conf, std::string("server:\n  interface: ") + netns::PeerNetns::kPeer4 +
                                "\n  port: 53\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                                "  directory: \"" + env.root + "\"\n  pidfile: \"\"\n  use-syslog: no\n"
                                "  do-ip6: no\n  access-control: 0.0.0.0/0 allow\n  module-config: \"iterator\"\n"
                                "  local-zone: \"far.example.\" static\n"
                                "  local-data: \"host.far.example. 60 IN A 203.0.113.9\"\n");
  netns::Process server = peer.run({unbound, "-d", "-c", conf}, env.root + "/unbound.log");
  ASSERT_TRUE(waitFor([&] { return dig(digPath, "host.far.example", netns::PeerNetns::kPeer4) == "203.0.113.9\n"; },
                      15000))
      << bristest::readText(env.root + "/unbound.log");
  EXPECT_EQ(dig(digPath, "host.far.example"), "") << "no upstream yet";

  env.startBrisconf();
  zl::message upstream;
  upstream.set(zl::be32_id(1), ip(netns::PeerNetns::kPeer4));
  zl::message set;
  set.set(zl::message_array_id(19), vector<zl::message>{upstream});
  set.set(SYS_USER, "admin");
  zl::message r = env.command({166, 6}, CMD_SET, set, 30000);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
  std::string got;
  EXPECT_TRUE(waitFor([&] { return (got = dig(digPath, "host.far.example")) == "203.0.113.9\n"; }, 15000))
      << got << bristest::readText(env.root + "/resolver.log");
  env.brisconf.stop();
  server.stop();
}

}  // namespace
