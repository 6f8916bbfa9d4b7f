// The older proxy's settings store taken over at start, once.
#include "platform/qmsg/store.h"
#include "services/velcache/tests/proxy_env.h"

namespace {

using vc::Env;

TEST(ImportTest, OlderSettingsAreTakenOrRefusedWithAnError) {
  Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
  struct Case {
    std::vector<uint32_t> ports;
    bool taken;
  } cases[] = {{{8085}, true}, {{8086, 70000}, false}};
  for (const Case& c : cases) {
    {
      zl::Store old("/zelu/store/velcachold/config");
      zl::message rec;
      rec.set(zl::bool_id(4), true);
      vector<uint32_t> ports;
      for (uint32_t p : c.ports) ports.push_back(p);
      rec.set(zl::u32_array_id(54), ports);
      rec.set(zl::string_id(9), string("ops@example.net"));
      ASSERT_TRUE(old.set(0, rec));
    }
    // A fresh system each time: no rules or settings of its own yet.
    netns::runWait({"/bin/rm", "-rf", env.root + "/zelu/store/velcache"});
    env.startProxy(false);
    std::string got = env.zcon({"96,1", "get"});
    std::string port = std::to_string(c.ports[0]);
    if (c.taken) {
      EXPECT_TRUE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", int(c.ports[0])); })) << env.log();
      EXPECT_NE(got.find("ops@example.net"), std::string::npos) << got;
      EXPECT_NE(got.find("0x1 bool = true"), std::string::npos) << got;
      // Settings changed afterwards survive a restart, even with rule
      // tables that hold nothing of their own: the older store is not
      // taken again.
      int st = 0;
      env.zcon({"96,1", "set", "u32[]:2=8090"}, &st);
      ASSERT_EQ(st, 0);
      env.stopProxy();
      for (const char* t : {"access", "direct"}) unlink((env.root + "/zelu/store/velcache/" + t).c_str());
      env.startProxy(false);
      EXPECT_TRUE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", 8090); })) << env.log();
      EXPECT_FALSE(vc::canConnect("127.0.0.1", 8085));
    } else {
      EXPECT_NE(env.log().find("ERROR: the older proxy settings were not taken: value of local port out of range"),
                std::string::npos)
          << env.log();
      EXPECT_FALSE(vc::canConnect("127.0.0.1", int(c.ports[0])));
      EXPECT_NE(got.find("0x1 bool = false"), std::string::npos) << got;
      EXPECT_EQ(got.find("ops@example.net"), std::string::npos) << got;
    }
    env.stopProxy();
  }
}

}  // namespace
