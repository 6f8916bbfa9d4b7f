// DNS end to end, in the test's own network namespace: the real `resolver`
// (service 14) with quick setup and the table stand-ins of the other
// owners. A LAN address changed through mode 6 moves the resolver's static
// entry of the router's local name, and `dig` gets the new address.
#include "services/brisconf/tests/router_fixture.h"

namespace {

using bristest::ip;
using bristest::waitFor;

std::string dig(const std::string& digPath, const char* name) {
  std::string out = "/tmp/brisconf-dig-" + std::to_string(getpid());
  netns::Process p = netns::spawnIn(0, {digPath, "+short", "+tries=1", "+time=2", "@127.0.0.1", name, "A"}, out);
  waitFor([&] { return !p.running(); }, 8000);
  p.stop();
  std::string text = bristest::readText(out);
  unlink(out.c_str());
  return text;
}

TEST(DnsEndToEnd, LanAddressMovesTheLocalName) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  std::string digPath = netns::findProgram("dig");
  if (digPath.empty()) GTEST_SKIP() << "dig not installed";
  ASSERT_TRUE(netns::enterOwnNetns());
  bristest::Env env;
  env.setUp();
  env.startFake(20, bristest::kNet);
  for (const bristest::Fake& f : bristest::kFakes)
    if (f.service != 14) env.startFake(f.service, f.fixture);
  env.fakes.push_back(env.spawn({bristest::bin("resolver")}, env.root + "/resolver.log", nullptr));
  ASSERT_TRUE(env.waitBus(14)) << bristest::readText(env.root + "/resolver.log");
  zl::message remote;
  remote.set(zl::bool_id(3), true);
  ASSERT_FALSE(zl::isError(env.command({14, 2}, CMD_SET, remote)));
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

}  // namespace
