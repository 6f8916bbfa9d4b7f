// Link-local servers: the device index of the interface id comes from the
// network service's interface table ([20, 0]), here a stand-in in the test
// process, and scopes the server address.
#include <net/if.h>

#include <atomic>
#include <thread>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/fetch/tests/fetch_env.h"

namespace {

// Interface 7 is the veth towards the peer; every other id is unknown.
class NetStandIn : public zl::Looper {
 public:
  zl::message cmdGetObj(const zl::message& req) override {
    zl::message r;
    r.set(zl::u32_id(0x10004), req.get(STD_ID, 0) == 7 ? if_nametoindex("dnsv0") : 0u);
    return r;
  }
};

TEST(FetchLinkLocal, DeviceIndexFromTheNetworkService) {
  ft::Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "python3 needed";
  // The peer's link-local address, once it is no longer tentative.
  std::string ll;
  ASSERT_TRUE(ft::waitFor([&] {
    netns::Process p = env.peer.run({netns::findProgram("ip"), "-6", "-o", "addr", "show", "dev", "dnsv1", "scope", "link"},
                                    env.root + "/ll.txt");
    ft::waitFor([&] { return !p.running(); }, 2000);
    std::string t = ft::readText(env.root + "/ll.txt");
    size_t at = t.find("fe80::");
    if (at == std::string::npos || t.find("tentative") != std::string::npos) return false;
    ll = t.substr(at, t.find('/', at) - at);
    return true;
  }, 8000));
  ft::sh("mkdir -p " + env.root + "/srv");
  ft::writeText(env.root + "/srv/ll.txt", "over the link\n");
  env.runInPeer("http", {py, "-m", "http.server", "--bind", "::", "--directory", env.root + "/srv", "8088"});
  env.startFetch();
  std::string addr = "msg:1={ip6:0xfeff21=" + ll + ",u32:0xfeff22=";
  // Without the network service.
  ft::Reply r;
  unsigned id = env.start({"u32:4=0", addr + "7}", "u32:3=8088", "str:22=/ll.txt", "u32:21=2"});
  if (id) {
    env.waitFinal(id);
    r = env.stop(id);
  }
  EXPECT_FALSE(r.errstr().empty()) << r.text;

  setenv("ZL_SERVICE", "20", 1);
  NetStandIn* net = new NetStandIn;
  unsetenv("ZL_SERVICE");
  std::atomic<bool> stop(false);
  std::thread loop([&] {
    while (!stop) net->runner().runOnce(10);
  });
  ASSERT_TRUE(ft::waitFor([&] { return netns::runWait({"/bin/bash", "-c", "exec 3<>/dev/tcp/10.53.0.2/8088"}, 1000); }));
  id = env.start({"u32:4=0", addr + "7}", "u32:3=8088", "str:22=/ll.txt", "u32:21=2"});
  ASSERT_NE(id, 0u) << env.log();
  ft::Reply p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
  EXPECT_EQ(p.field("0x18"), "over the link\\n") << p.text;
  env.stop(id);
  id = env.start({"u32:4=0", addr + "9}", "u32:3=8088", "str:22=/ll.txt", "u32:21=2"});
  ASSERT_NE(id, 0u);
  env.waitFinal(id);
  EXPECT_EQ(env.stop(id).errstr(), "internal error, unknown interface");
  stop = true;
  loop.join();
  delete net;
}

}  // namespace
