// The graph pages over the network service netstub (not a stand-in): every
// interface of the test's namespace is on the index page, and traffic to a
// peer namespace moves the counters on the interface's day graph.
#include <string>
#include <vector>

#include "services/graphing/tests/graphing_env.h"
#include "services/graphing/tests/http_client.h"

using namespace graphtest;
using namespace graphing;

namespace {

const char* const kClient = "10.9.0.1";

class NetstubGraphs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(netns::runWait({"/sbin/ip", "addr", "add", std::string(kClient) + "/32", "dev", "lo"}));
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(netns::runWait({"/bin/sh", "-c",
                                "ip link add v0 type veth peer name v1 && ip link add br0 type bridge && "
                                "ip link set v1 master br0 && ip link set v0 up && ip link set v1 up && "
                                "ip link set br0 up"}));
    env.net = env.spawn({bin("netstub")}, env.root + "/netstub.log", "20");
    writeText(env.root + "/fake24.json", fakeFixture(24));
    env.sys = env.spawn({bin("faketable"), "--fixture", env.root + "/fake24.json"}, env.root + "/fake24.log", "24");
    ASSERT_TRUE(env.waitBus(20) && env.waitBus(24));
    env.startGraphing();
    ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, ruleFor("10.9.0.0/16")), 0u) << env.log();
    env.startWebfront();
  }
  // The kernel's interface names of the namespace, loopback left out.
  std::vector<std::string> kernelNames() {
    std::string out;
    gifcheck::run("ip -o link | awk -F': ' '{print $2}' | cut -d@ -f1", &out, nullptr);
    std::vector<std::string> names;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string n = out.substr(at, nl - at);
      if (!n.empty() && n != "lo") names.push_back(n);
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return names;
  }
  zl::message ring(const char* name) {
    zl::message m;
    m.set(K_RING_NAME, name);
    m.set(K_RING_INDEX, 1u);
    IPAddr a{0};
    a.fromStr(kClient, unsigned(strlen(kClient)));
    IPAddr6 client{};
    client.setIPv4(a.addr);
    m.set(K_CLIENT, client);
    return env.command(SERVICE, H_IFACE_DATA, C_IFACE_RING, m);
  }

  Env env;
  netns::PeerNetns peer;
};

TEST_F(NetstubGraphs, IndexListsEveryInterfaceAndCountersMove) {
  std::vector<std::string> names = kernelNames();
  ASSERT_EQ(names.size(), 4u);  // dnsv0, v0, v1, br0
  auto listed = [&] {
    std::string body = httpGet(env.root + "/curl", "/graphs/", kClient).body;
    for (const std::string& n : names)
      if (body.find("<a href='/graphs/iface/" + n + "/'>" + n + "</a>") == std::string::npos) return false;
    return true;
  };
  ASSERT_TRUE(waitFor(listed, 20000)) << httpGet(env.root + "/curl", "/graphs/", kClient).body << env.log();

  // Periods of the test clock with ping traffic in each: the day ring of the
  // peer's interface gains samples with traffic in both directions.
  auto count = [&] {
    uint32_t n = ring("dnsv0").get(K_RING_COUNT, 0u);
    return n > 0x7fffffffu ? 0u : n;
  };
  for (unsigned period = 0; period < 8 && count() < 3; ++period) {
    ASSERT_TRUE(netns::runWait({"/bin/ping", "-c", "10", "-i", "0.01", "-s", "1200", "-q", netns::PeerNetns::kPeer4}, 20000));
    unsigned before = count();
    env.advance(300);
    waitFor([&] { return count() > before; }, 10000);
  }
  zl::message r = ring("dnsv0");
  ASSERT_GE(r.get(K_RING_COUNT, 0u), 3u) << env.log();
  vector<uint32_t> data = r.get(K_RING_DATA, vector<uint32_t>());
  bool in = false, out = false;
  for (size_t i = 0; i + 2 < data.size(); i += 3) {
    in = in || data[i + 1] > 0;
    out = out || data[i + 2] > 0;
  }
  EXPECT_TRUE(in && out) << "no traffic on the day graph";
}

}  // namespace
