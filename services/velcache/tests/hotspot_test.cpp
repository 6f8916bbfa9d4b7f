// The hotspot hand-off end to end: an unprivileged client's port-80
// connections are redirected by nftables to the proxy's hotspot port; the
// client record comes from the kstub table; the test servlet on the
// abstract socket reports the 88-byte block it was sent.
#include "services/velcache/tests/proxy_env.h"

namespace {

using vc::Env;

class HotspotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
    nft = netns::findProgram("nft");
    setpriv = netns::findProgram("setpriv");
    if (nft.empty() || setpriv.empty()) GTEST_SKIP() << "needs nft and setpriv";
    ASSERT_TRUE(env.startEcho());
    vc::writeText(env.root + "/nat.nft",
                  "table ip nat {\n chain out {\n  type nat hook output priority -100;\n"
                  "  meta skuid 65534 tcp dport 8000 redirect to :8081\n }\n}\n");
    if (!netns::runWait({nft, "-f", env.root + "/nat.nft"})) GTEST_SKIP() << "nftables nat not available";
    env.startProxy();
    std::string py = netns::findProgram("python3");
    env.others.push_back(netns::spawnIn(
        0, {py, std::string(OMB_SOURCE_DIR) + "/services/velcache/tests/peers/hotspot_servlet.py", "5"},
        env.root + "/servlet.log"));
    ASSERT_TRUE(vc::waitFor([&] { return vc::readText(env.root + "/servlet.log").find("ready") != std::string::npos; }));
    mkdir((env.root + "/ram").c_str(), 0755);
    mkdir((env.root + "/ram/kstub").c_str(), 0755);
  }

  // The hotspot's record for the client (from the router's own address).
  void record(const std::string& flags, const std::string& redirect = "0 0") {
    vc::writeText(env.root + "/ram/kstub/hotspot-clients",
                  std::string(Env::kRouter) + " " + flags + " 1 " + redirect + " 0\n");
  }

  vc::Result get(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                     netns::findProgram("curl"), "-s", "-S", "-m", "10", "--noproxy", "*"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string("http://") + Env::kOrigin + ":8000" + path);
    return env.runCapture(argv);
  }

  Env env;
  std::string nft, setpriv;
};

TEST_F(HotspotTest, ServletGetsThePrefixAndPortsNeedThePolicy) {
  // Without the policy bit the hotspot cannot open its port.
  int st = 0;
  std::string out = env.zcon({"96,2", "set", "u32:1=8081", "u32:2=5", "bool:STD_DISABLED=false", "u32:SYS_POLICY=0x40"}, &st);
  EXPECT_FALSE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", 8081); }, 300)) << out;
  out = env.zcon({"96,2", "set", "u32:1=8081", "u32:2=5", "bool:STD_DISABLED=false", "u32:SYS_POLICY=0x80"}, &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_TRUE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", 8081); })) << env.log();

  record("0x08");  // must log in
  vc::Result r = get("/login?x=1");
  ASSERT_EQ(r.status, 0) << r.out << env.log();
  // The addresses as the sockets give them (the listener may be dual-stack).
  auto field = [&](const std::string& key) {
    size_t at = r.out.find(key + " ");
    return at == std::string::npos ? std::string() : r.out.substr(at + key.size() + 1, r.out.find('\n', at) - at - key.size() - 1);
  };
  EXPECT_NE(field("CLIENT").find(Env::kRouter), std::string::npos) << r.out;
  EXPECT_EQ(field("ORIG"), std::string(Env::kOrigin) + ":8000") << r.out;
  std::string local = field("LOCAL");
  EXPECT_TRUE(local.find("127.0.0.1") != std::string::npos && local.size() > 5 &&
              local.compare(local.size() - 5, 5, ":8081") == 0)
      << r.out;
  EXPECT_NE(r.out.find("FLAGS 0x8\n"), std::string::npos) << r.out;
  // Bit 3 set: origin form, not the absolute URI.
  EXPECT_NE(r.out.find("LINE GET /login?x=1 HTTP/1.1\n"), std::string::npos) << r.out;

  // Disabled, the port closes.
  out = env.zcon({"96,2", "set", "bool:STD_DISABLED=true", "u32:SYS_POLICY=0x80"}, &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_TRUE(vc::waitFor([&] { return !vc::canConnect("127.0.0.1", 8081); })) << env.log();
}

TEST_F(HotspotTest, PageFilteringSendsOnlyPagesToTheServlet) {
  int st = 0;
  std::string out = env.zcon({"96,2", "set", "u32:1=8081", "u32:2=5", "bool:STD_DISABLED=false", "u32:SYS_POLICY=0x80"}, &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_TRUE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", 8081); })) << env.log();
  // Filtering (bit 0, bit 6), and the walled garden's default answers 1:
  // pages go to the servlet; other files and bodies go to the destination.
  record("0x41");
  struct Case {
    const char* path;
    bool post;
    bool servlet;
  } cases[] = {
      {"/", false, true},         {"/index.html", false, true}, {"/cgi/run.pl", false, true},
      {"/logo.gif", false, false}, {"/page.html", true, false},  {"/a/counter.php", false, false},
  };
  for (const Case& c : cases) {
    vc::Result r = get(c.path, c.post ? std::vector<std::string>{"--data", "a=b"} : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0) << c.path << r.out << env.log();
    bool atServlet = r.out.find("FLAGS 0x") != std::string::npos;
    EXPECT_EQ(atServlet, c.servlet) << c.path << "\n" << r.out;
    if (c.servlet) {
      // Not bit 3: the servlet gets the absolute URI.
      EXPECT_NE(r.out.find(std::string("LINE GET http://") + Env::kOrigin + ":8000" + c.path), std::string::npos)
          << r.out;
    } else {
      EXPECT_NE(r.out.find(std::string("LINE ") + (c.post ? "POST " : "GET ") + c.path), std::string::npos)
          << r.out;  // the echo origin
    }
  }
  // With a redirect address in the record, what does not go to the servlet
  // goes there, with the absolute URI (the destination itself would get the
  // path alone).
  std::string py = netns::findProgram("python3");
  env.others.push_back(env.peer.run({py, std::string(OMB_SOURCE_DIR) + "/services/velcache/tests/peers/echo_origin.py",
                                     Env::kOrigin, "8100"},
                                    env.root + "/echo2.log"));
  ASSERT_TRUE(vc::waitFor([&] { return env.peerCanConnect(8100); }));
  record("0x41", std::string(Env::kOrigin) + " 8100");
  vc::Result moved = get("/logo.gif");
  ASSERT_EQ(moved.status, 0) << moved.out << env.log();
  EXPECT_NE(moved.out.find(std::string("LINE GET http://") + Env::kOrigin + ":8000/logo.gif HTTP/1.1"),
            std::string::npos)
      << moved.out;

  // An unknown client is not served.
  vc::writeText(env.root + "/ram/kstub/hotspot-clients", "192.0.2.1 0x08 1 0 0 0\n");
  vc::Result r = get("/");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(vc::waitFor([&] { return env.log().find(std::string("hs request: client ") + Env::kRouter + " not found!") !=
                                       std::string::npos; }))
      << env.log();
}

}  // namespace

namespace {

// The bus root [1] and the hotspot service [63] as recording stand-ins.
class HotspotStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
  }
  void startRecorder(unsigned service, bool running63) {
    std::vector<std::string> argv = {"/usr/bin/env", "ZL_SERVICE=" + std::to_string(service)};
    if (running63) argv.push_back("RECORDER_REPLY6=1");
    argv.push_back(env.bin("velcache_bus_recorder"));
    std::string log = env.root + "/svc" + std::to_string(service) + ".log";
    env.others.push_back(netns::spawnIn(0, argv, log));
    // Reachable on the bus: it answers a request.
    ASSERT_TRUE(vc::waitFor([&] {
      int st = 1;
      env.zcon({std::to_string(service), "get"}, &st);
      return st == 0;
    })) << vc::readText(log);
  }
  std::string recorded(unsigned service) { return vc::readText(env.root + "/svc" + std::to_string(service) + ".log"); }
  Env env;
};

TEST_F(HotspotStartTest, AsksTheBusRootAndWakesTheHotspotService) {
  struct Case {
    bool running;
    bool notified;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    startRecorder(1, c.running);
    startRecorder(63, false);
    env.startProxy(false);
    ASSERT_TRUE(vc::waitFor([&] { return recorded(1).find("cmd 0x2 key3=63\n") != std::string::npos; }))
        << recorded(1) << env.log();
    if (c.notified) {
      EXPECT_TRUE(vc::waitFor([&] { return recorded(63).find("cmd 0xfe000b\n") != std::string::npos; })) << recorded(63);
    } else {
      // The proxy answers the bus after the root's reply was handled.
      env.zcon({"96,1", "get"});
      EXPECT_EQ(recorded(63).find("cmd 0xfe000b"), std::string::npos) << recorded(63);
    }
    env.stopProxy();
    for (netns::Process& p : env.others) p.stop();
    env.others.clear();
  }
}

}  // namespace

namespace {

TEST_F(HotspotTest, ClientChangeClosesItsConnectionsOutsideTheGarden) {
  int st = 0;
  std::string out = env.zcon({"96,2", "set", "u32:1=8081", "u32:2=5", "bool:STD_DISABLED=false", "u32:SYS_POLICY=0x80"}, &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_TRUE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", 8081); })) << env.log();
  // A file under page filtering goes to its destination (slowly).
  record("0x41");
  std::string result = env.root + "/slow.out";
  netns::Process slow = netns::spawnIn(
      0, {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
          netns::findProgram("curl") + " -s -m 10 --noproxy '*' http://" + Env::kOrigin +
              ":8000/slow.gif; echo \"exit $?\""},
      result);
  ASSERT_TRUE(vc::waitFor([&] {
    return env.zcon({"96,1", "get", "u32:STD_FLAGS=7"}).find("0x7d u32 = 1") != std::string::npos;
  })) << env.log();
  // The hotspot says the client changed servers; its busy connection is
  // outside the walled garden (the default rule), so it is closed at once.
  out = env.zcon({"96,2", "2", "u32:11=0x0a350001", "u32:13=2", "u32:SYS_POLICY=0x80"}, &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_TRUE(vc::waitFor([&] { return vc::readText(result).find("exit ") != std::string::npos; })) << env.log();
  EXPECT_EQ(vc::readText(result).find("exit 0"), std::string::npos) << vc::readText(result);
  EXPECT_NE(env.log().find("hotspot client 10.53.0.1 changed: 1 connections"), std::string::npos) << env.log();
  // Without the policy bit nothing happens.
  out = env.zcon({"96,2", "2", "u32:11=0x0a350001", "u32:SYS_POLICY=0x40"}, &st);
  EXPECT_NE(st, 0) << out;
}

TEST_F(HotspotTest, InterceptedTlsGoesToTheServletOrThrough) {
  if (!env.startNginx()) GTEST_SKIP() << "needs nginx and openssl";
  vc::writeText(env.www + "/tls.txt", "through\n");
  ASSERT_TRUE(netns::runWait({nft, "add", "rule", "ip", "nat", "out", "meta", "skuid", "65534", "tcp", "dport", "443",
                              "redirect", "to", ":8443"}));
  std::string py = netns::findProgram("python3");
  env.others.push_back(netns::spawnIn(
      0, {py, std::string(OMB_SOURCE_DIR) + "/services/velcache/tests/peers/hotspot_servlet.py", "7"},
      env.root + "/servlet7.log"));
  ASSERT_TRUE(vc::waitFor([&] { return vc::readText(env.root + "/servlet7.log").find("ready") != std::string::npos; }));
  int st = 0;
  std::string out = env.zcon({"96,2", "set", "u32:3=8443", "u32:2=5", "bool:STD_DISABLED=false", "u32:SYS_POLICY=0x80"}, &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_TRUE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", 8443); })) << env.log();
  auto https = [&] {
    return env.runCapture({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", netns::findProgram("curl"),
                           "-s", "-S", "-k", "-m", "5", "--noproxy", "*",
                           std::string("https://") + Env::kOrigin + "/tls.txt"});
  };
  // Must log in: the TLS goes to the HTTPS servlet the record names, after
  // the block; the flag word says it is intercepted (bit 5).
  vc::writeText(env.root + "/ram/kstub/hotspot-clients", std::string(Env::kRouter) + " 0x08 1 0 0 7\n");
  https();
  ASSERT_TRUE(vc::waitFor([&] { return vc::readText(env.root + "/servlet7.log").find("LINE TLS") != std::string::npos; }))
      << vc::readText(env.root + "/servlet7.log") << env.log();
  std::string seen = vc::readText(env.root + "/servlet7.log");
  EXPECT_NE(seen.find("FLAGS 0x28\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(std::string("ORIG ") + Env::kOrigin + ":443\n"), std::string::npos) << seen;

  // Not in the walled garden and not logged in: closed.
  vc::writeText(env.root + "/ram/kstub/hotspot-clients", std::string(Env::kRouter) + " 0x00 1 0 0 7\n");
  vc::Result r = https();
  EXPECT_NE(r.status, 0) << r.out;

  // In the walled garden: relayed to the destination, TLS end to end.
  out = env.zcon({"96,4", "add", "u32:3014=0"}, &st);
  ASSERT_EQ(st, 0) << out;
  r = https();
  ASSERT_EQ(r.status, 0) << r.out << env.log();
  EXPECT_EQ(r.out, "through\n");
}

}  // namespace

namespace {

TEST_F(HotspotStartTest, HotspotPortAloneKeepsTheProcess) {
  // Idle leaving on (10 s without bus requests), the proxy itself disabled.
  unsetenv("ZL_NOLEAVE");
  env.startProxy(false);
  setenv("ZL_NOLEAVE", "1", 1);
  int st = 0;
  std::string out = env.zcon({"96,2", "set", "u32:1=8081", "bool:STD_DISABLED=false", "u32:SYS_POLICY=0x80"}, &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_TRUE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", 8081); })) << env.log();
  // Past the idle time it still serves the hotspot port.
  EXPECT_FALSE(vc::waitFor([&] { return !env.proxy.running(); }, 12000)) << env.log();
  EXPECT_TRUE(vc::canConnect("127.0.0.1", 8081));
}

}  // namespace
