// The proxy end to end: curl through the real velcache to origins in a
// second namespace, with names from the real resolver.
#include "services/velcache/tests/proxy_env.h"

namespace {

using vc::Env;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
    ASSERT_TRUE(env.startEcho());
    env.startProxy();
  }
  std::string echoUrl(const std::string& path) const {
    return std::string("http://") + Env::kOrigin + ":" + std::to_string(Env::kEchoPort) + path;
  }
  Env env;
};

TEST_F(ProxyTest, GetHeadAndPostReachTheOriginInOriginForm) {
  vc::Result r = env.curl({echoUrl("/a?b=1")});
  ASSERT_EQ(r.status, 0) << r.out;
  // Origin form, HTTP/1.1 upstream, Host kept, forwarded headers added.
  EXPECT_NE(r.out.find("LINE GET /a?b=1 HTTP/1.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("H Host: ") + Env::kOrigin + ":8000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("H X-Forwarded-For: 127.0.0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("H Via: 1.1 127.0.0.1 (Belvanti HttpProxy)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("H X-Proxy-ID: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Proxy-Connection"), std::string::npos) << r.out;

  r = env.curl({"-I", echoUrl("/h")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos) << r.out;

  std::string body(200000, 'p');
  for (size_t i = 0; i < body.size(); i += 97) body[i] = char('a' + i % 26);
  vc::writeText(env.root + "/post.bin", body);
  r = env.curl({"--data-binary", "@" + env.root + "/post.bin", echoUrl("/post")});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("LINE POST /post HTTP/1.1\n"), std::string::npos);
  size_t at = r.out.find("BODY 200000\n");
  ASSERT_NE(at, std::string::npos) << r.out.substr(0, 400);
  EXPECT_EQ(r.out.substr(at + 12), body);

  // A chunked request body passes as it came.
  r = env.curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + env.root + "/post.bin", echoUrl("/chunked")});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("BODY 200000\n"), std::string::npos) << r.out.substr(0, 400);
}

TEST_F(ProxyTest, HttpTenGetWithoutHostIsSentWithPathAndAddedHost) {
  std::string got = Env::raw("GET " + echoUrl("/p") + " HTTP/1.0\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.0 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_NE(got.find("LINE GET /p HTTP/1.1\n"), std::string::npos) << got;
  EXPECT_NE(got.find(std::string("H Host: ") + Env::kOrigin + ":8000\n"), std::string::npos) << got;
}

TEST_F(ProxyTest, PersistentClientsAndTheOriginConnectionAreReused) {
  // Three requests on one client connection; the origin sees one connection.
  vc::Result r = env.curl({"-v", echoUrl("/1"), echoUrl("/2"), echoUrl("/3")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("LINE GET /3 HTTP/1.1"), std::string::npos);
  size_t reuse = 0;
  for (size_t p = 0; (p = r.out.find("Re-using existing connection", p)) != std::string::npos; ++p) ++reuse;
  EXPECT_EQ(reuse, 2u) << r.out;
  std::string status = env.zcon({"96,1", "get", "u32:STD_FLAGS=7"});
  EXPECT_NE(status.find("0x66 u32 = 3"), std::string::npos) << status;   // requests
  EXPECT_NE(status.find("0x7d u32 = 1"), std::string::npos) << status;   // the origin connection, kept
  EXPECT_NE(status.find("0x7c u32 = 0"), std::string::npos) << status;   // no client left

  // HTTP/1.0 keep-alive clients hear Keep-Alive back.
  std::string got = Env::raw("GET " + echoUrl("/k") + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + "GET " +
                             echoUrl("/k2") + " HTTP/1.0\r\n\r\n");
  EXPECT_NE(got.find("Connection: Keep-Alive\r\nKeep-Alive: 300\r\n"), std::string::npos) << got;
  // The pipelined second request is answered too, then the connection closes.
  EXPECT_NE(got.find("LINE GET /k2 HTTP/1.1"), std::string::npos) << got;

  // HTTP/1.1 without Connection: close stays open for the next request.
  got = Env::raw("GET " + echoUrl("/x") + " HTTP/1.1\r\nHost: a\r\n\r\nGET " + echoUrl("/y") +
                 " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("LINE GET /x"), std::string::npos) << got;
  EXPECT_NE(got.find("LINE GET /y"), std::string::npos) << got;
}

TEST_F(ProxyTest, InterimAndCloseDelimitedResponses) {
  vc::Result r = env.curl({"-i", echoUrl("/interim")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("100 Continue"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LINE GET /interim"), std::string::npos) << r.out;
  r = env.curl({"-i", echoUrl("/close")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Connection: close"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BODY 0"), std::string::npos) << r.out;
}

TEST_F(ProxyTest, GuardedDestinationsAreRefused) {
  // Loopback, link-local, unspecified and the router's own address.
  for (std::string url : std::vector<std::string>{"http://127.0.0.1:8080/", "http://127.0.0.2/", "http://169.254.1.1/", "http://0.0.0.0/",
                          std::string("http://") + Env::kRouter + ":8080/", "http://[::1]:8080/"}) {
    vc::Result r = env.curl({"-w", "\n%{http_code}", url});
    EXPECT_NE(r.out.find("\n403"), std::string::npos) << url << ": " << r.out;
    EXPECT_NE(r.out.find("Access Denied"), std::string::npos) << url;
  }
  // CONNECT too.
  vc::Result r = env.curl({"-p", "-w", "\n%{http_code}", "http://127.0.0.1:22/"});
  EXPECT_NE(r.out.find("403"), std::string::npos) << r.out;
}

TEST_F(ProxyTest, ErrorPageEscapesTheUrlAndAdmin) {
  int st = 0;
  env.zcon({"96,1", "set", "str:9=<i>boss</i>"}, &st);
  ASSERT_EQ(st, 0);
  std::string got = Env::raw("GET http://127.0.0.1/<script>alert(1)</script> HTTP/1.0\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.0 403 Forbidden"), std::string::npos) << got;
  EXPECT_NE(got.find("<title>ERROR: Forbidden</title>"), std::string::npos) << got;
  EXPECT_EQ(got.find("<script>"), std::string::npos) << got;
  EXPECT_NE(got.find("http://127.0.0.1/&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << got;
  EXPECT_NE(got.find("mailto:&lt;i&gt;boss&lt;/i&gt;"), std::string::npos) << got;
  // A user and password in the URL are not shown.
  got = Env::raw("GET http://user:secret@127.0.0.1/x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got.find("secret"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: "), std::string::npos);
  // Nor in the access lines.
  EXPECT_TRUE(vc::waitFor([&] { return env.log().find("127.0.0.1 GET http://127.0.0.1/x action=deny\n") != std::string::npos; }))
      << env.log();
  EXPECT_EQ(env.log().find("secret"), std::string::npos);
}

// An access line is at most 254 characters: a long URL is cut, the
// outcome after it is kept whole.
TEST_F(ProxyTest, AccessLineOfALongUrlIsCutBeforeItsOutcome) {
  std::string path(400, 'p');
  Env::raw("GET http://127.0.0.1/" + path + " HTTP/1.0\r\n\r\n");
  std::string line;
  EXPECT_TRUE(vc::waitFor([&] {
    std::istringstream in(env.log());
    for (std::string l; std::getline(in, l);)
      if (l.find("127.0.0.1 GET http://127.0.0.1/ppp") == 0) line = l;
    return !line.empty();
  })) << env.log();
  EXPECT_EQ(line.size(), 254u) << line;
  EXPECT_EQ(line.substr(0, 31 + 211), "127.0.0.1 GET http://127.0.0.1/" + path.substr(0, 211)) << line;
  EXPECT_EQ(line.substr(242), " action=deny") << line;
}

TEST_F(ProxyTest, CustomErrorTemplateAndTheDefaultWrittenByCommandSeven) {
  int st = 0;
  env.zcon({"96,1", "7"}, &st);
  ASSERT_EQ(st, 0);
  std::string path = env.root + "/var/pckg/velcachold/error.html";
  EXPECT_EQ(vc::readText(path).size(), 529u);
  vc::writeText(path, "S=$(status) $(if status == 'Forbidden')F$(else)O$(endif) E=$(error)");
  std::string got = Env::raw("GET http://127.0.0.1/ HTTP/1.0\r\n\r\n");
  EXPECT_NE(got.find("\r\n\r\nS=Forbidden F E=Access Denied"), std::string::npos) << got;
  vc::writeText(path, std::string(102401, 'x'));
  got = Env::raw("GET http://127.0.0.1/ HTTP/1.0\r\n\r\n");
  EXPECT_NE(got.find("<h2>ERROR: Forbidden</h2>"), std::string::npos) << got;
}

TEST_F(ProxyTest, LoopIsRefusedWithItsText) {
  vc::Result r = env.curl({echoUrl("/id")});
  size_t at = r.out.find("H X-Proxy-ID: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string id = r.out.substr(at + 14, r.out.find('\n', at) - at - 14);
  r = env.curl({"-H", "X-Proxy-ID: " + id, "-w", "\n%{http_code}", echoUrl("/again")});
  EXPECT_NE(r.out.find("\n403"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("There is a loop in network for HTTP traffic"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("LINE GET /again"), std::string::npos);
}

TEST_F(ProxyTest, HeaderAndFramingBounds) {
  // A request header passing the limit unended: 400, nothing goes upstream.
  std::string got = Env::raw("GET " + echoUrl("/big") + " HTTP/1.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n");
  EXPECT_NE(got.find(" 400 Bad Request"), std::string::npos) << got.substr(0, 200);
  // Lengths that are not plain digits, disagree, or come with chunking.
  for (std::string head : {"Content-Length: 5x", "Content-Length: 5\r\nContent-Length: 6",
                           "Content-Length: 5\r\nTransfer-Encoding: chunked", "Content-Length: -1"}) {
    got = Env::raw("POST " + echoUrl("/l") + " HTTP/1.1\r\nHost: a\r\n" + head + "\r\n\r\nhello");
    EXPECT_NE(got.find(" 400 Bad Request"), std::string::npos) << head << ": " << got.substr(0, 200);
    EXPECT_EQ(got.find("LINE"), std::string::npos) << head;
  }
  // The same from upstream: 502.
  for (const char* path : {"/bighead", "/twolengths"}) {
    vc::Result r = env.curl({"-w", "\n%{http_code}", echoUrl(path)});
    EXPECT_NE(r.out.find("\n502"), std::string::npos) << path << ": " << r.out.substr(0, 300);
  }
  // A chunk size beyond 2^31 ends the exchange: the client never gets a
  // complete body.
  vc::Result r = env.curl({echoUrl("/hugechunk")});
  EXPECT_NE(r.status, 0) << r.out;
  // The proxy is still there.
  EXPECT_EQ(env.curl({echoUrl("/after")}).status, 0);
}

TEST_F(ProxyTest, NamesResolveThroughTheDnsService) {
  ASSERT_TRUE(env.startResolver({{"origin.test", Env::kOrigin}, {"inside.test", "127.0.0.1"}}));
  vc::Result r = env.curl({"http://origin.test:8000/named"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("LINE GET /named HTTP/1.1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("H Host: origin.test:8000"), std::string::npos) << r.out;
  // A name that resolves to loopback is refused like the address.
  r = env.curl({"-w", "\n%{http_code}", "http://inside.test:8080/"});
  EXPECT_NE(r.out.find("\n403"), std::string::npos) << r.out;
  // A name that does not resolve: no transparent destination either.
  r = env.curl({"-w", "\n%{http_code}", "http://nowhere.test/"});
  EXPECT_NE(r.out.find("\n504"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DNS resolving failed"), std::string::npos) << r.out;
}

TEST_F(ProxyTest, ClientsOverIpv6) {
  std::vector<std::string> argv = {netns::findProgram("curl"), "-s", "-S", "-m", "10", "-x", "http://[::1]:8080",
                                   echoUrl("/six")};
  vc::Result r = env.runCapture(argv);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("H X-Forwarded-For: ::1\n"), std::string::npos) << r.out;
  // The listener's address is the one learned from its first client.
  EXPECT_NE(r.out.find("H Via: 1.1 127.0.0.1 (Belvanti HttpProxy)\n"), std::string::npos) << r.out;
}

TEST_F(ProxyTest, ClientsWaitForAFreeUpstreamSlot) {
  int st = 0;
  env.zcon({"96,1", "set", "u32:6=1"}, &st);
  ASSERT_EQ(st, 0);
  // Two clients at once, one upstream connection allowed: the second waits
  // for the first and is then served, to the same origin and to another.
  std::string curl = netns::findProgram("curl");
  std::vector<netns::Process> clients;
  std::vector<std::string> urls = {echoUrl("/slow1"), echoUrl("/slow2"), echoUrl("/slow3")};
  for (size_t i = 0; i < urls.size(); ++i)
    clients.push_back(netns::spawnIn(0, {curl, "-s", "-m", "10", "-x", "http://127.0.0.1:8080", urls[i]},
                                     env.root + "/c" + std::to_string(i) + ".out"));
  for (netns::Process& p : clients) {
    int s = 0;
    ASSERT_EQ(waitpid(p.pid(), &s, 0), p.pid());
    p.release();
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0);
  }
  for (size_t i = 0; i < urls.size(); ++i)
    EXPECT_NE(vc::readText(env.root + "/c" + std::to_string(i) + ".out").find("LINE GET /slow" + std::to_string(i + 1)),
              std::string::npos)
        << i;
  std::string status = env.zcon({"96,1", "get", "u32:STD_FLAGS=2"});
  EXPECT_NE(status.find("0x7d u32 = 1"), std::string::npos) << status;
}

TEST_F(ProxyTest, SerialisedRequestsShareTheBusyOriginConnection) {
  int st = 0;
  env.zcon({"96,1", "set", "bool:18=true"}, &st);
  ASSERT_EQ(st, 0);
  std::string curl = netns::findProgram("curl");
  std::vector<netns::Process> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(netns::spawnIn(0, {curl, "-s", "-m", "10", "-x", "http://127.0.0.1:8080", echoUrl("/slow")},
                                     env.root + "/s" + std::to_string(i) + ".out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (netns::Process& p : clients) {
    int s = 0;
    ASSERT_EQ(waitpid(p.pid(), &s, 0), p.pid());
    p.release();
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0);
  }
  // One origin connection served all three, one after the other.
  std::string peer;
  for (int i = 0; i < 3; ++i) {
    std::string out = vc::readText(env.root + "/s" + std::to_string(i) + ".out");
    size_t at = out.find("PEER ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string p = out.substr(at, out.find('\n', at) - at);
    if (peer.empty()) peer = p;
    EXPECT_EQ(p, peer) << i;
  }
}

TEST_F(ProxyTest, ConnectFailureAnswers504WithTheReason) {
  vc::Result r = env.curl({"-w", "\n%{http_code}", std::string("http://") + Env::kOrigin + ":9/"});
  EXPECT_NE(r.out.find("\n504"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Connection refused"), std::string::npos) << r.out;
}

TEST_F(ProxyTest, AccessRulesDenyRedirectRewriteAndOpenAGuardedDestination) {
  int st = 0;
  env.zcon({"96,3", "add", "str:3008=/deny*", "bool:3205=true", "u32:3014=1"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"96,3", "add", "str:3008=/go*", "bool:3205=true", "u32:3014=2", "str:3012=http://elsewhere.test/x"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"96,3", "add", "str:3008=/rw", "bool:3205=true", "u32:3014=3", "str:3012=?added"}, &st);
  ASSERT_EQ(st, 0);
  std::string out = env.zcon({"96,3", "add", "str:3008=abc", "bool:3205=true"}, &st);
  EXPECT_NE(out.find("path will never match - it should start with '/'"), std::string::npos) << out;

  vc::Result r = env.curl({"-w", "\n%{http_code}", echoUrl("/deny/me")});
  EXPECT_NE(r.out.find("\n403"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Access Denied"), std::string::npos) << r.out;
  r = env.curl({"-i", echoUrl("/go")});
  EXPECT_NE(r.out.find("HTTP/1.0 307 Temporary Redirect\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Location: http://elsewhere.test/x\r\n"), std::string::npos) << r.out;
  r = env.curl({echoUrl("/rw")});
  EXPECT_NE(r.out.find("LINE GET /rw?added HTTP/1.1"), std::string::npos) << r.out;
  // The hit counters moved; command 6 clears them.
  std::string rules = env.zcon({"96,3", "getall"});
  EXPECT_NE(rules.find("0x63 u32 = 1"), std::string::npos) << rules;
  env.zcon({"96,3", "6"}, &st);
  EXPECT_EQ(st, 0);
  rules = env.zcon({"96,3", "getall"});
  EXPECT_EQ(rules.find("0x63 u32 = 1"), std::string::npos) << rules;

  // An origin on loopback: refused until a rule testing the destination
  // lets it through.
  std::string py = netns::findProgram("python3");
  env.others.push_back(netns::spawnIn(
      0, {py, std::string(OMB_SOURCE_DIR) + "/services/velcache/tests/peers/echo_origin.py", "127.0.0.1", "8001"},
      env.root + "/echo-lo.log"));
  ASSERT_TRUE(vc::waitFor([] { return vc::canConnect("127.0.0.1", 8001); }));
  r = env.curl({"-w", "\n%{http_code}", "http://127.0.0.1:8001/lo"});
  EXPECT_NE(r.out.find("\n403"), std::string::npos) << r.out;
  env.zcon({"96,3", "add", "ip:52=127.0.0.1", "ip:53=127.0.0.1", "bool:419=true", "u32:3014=0"}, &st);
  ASSERT_EQ(st, 0);
  r = env.curl({"http://127.0.0.1:8001/lo"});
  EXPECT_NE(r.out.find("LINE GET /lo HTTP/1.1"), std::string::npos) << r.out;
}

TEST_F(ProxyTest, TransparentRequestsGoToTheirOriginalDestination) {
  std::string nft = netns::findProgram("nft"), setpriv = netns::findProgram("setpriv");
  if (nft.empty() || setpriv.empty()) GTEST_SKIP() << "needs nft and setpriv";
  // A second origin port; the unprivileged client's connections to it are
  // redirected to the proxy (the proxy's own are not).
  std::string py = netns::findProgram("python3");
  env.others.push_back(env.peer.run({py, std::string(OMB_SOURCE_DIR) + "/services/velcache/tests/peers/echo_origin.py",
                                     Env::kOrigin, "8100"},
                                    env.root + "/echo2.log"));
  ASSERT_TRUE(vc::waitFor([&] { return env.peerCanConnect(8100); }));
  vc::writeText(env.root + "/nat.nft",
                "table ip nat {\n chain out {\n  type nat hook output priority -100;\n"
                "  meta skuid 65534 tcp dport 8100 redirect to :8080\n }\n}\n");
  if (!netns::runWait({nft, "-f", env.root + "/nat.nft"})) GTEST_SKIP() << "nftables nat not available";
  ASSERT_TRUE(env.startResolver({{"forged.test", "127.0.0.1"}}));
  vc::Result r = env.runCapture({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", netns::findProgram("curl"),
                                 "-s", "-S", "-m", "10", "-H", "Host: forged.test", "--noproxy", "*",
                                 std::string("http://") + Env::kOrigin + ":8100/t"});
  ASSERT_EQ(r.status, 0) << r.out << env.log();
  // It reached the original destination, with the forged Host as sent and
  // the proxy's headers.
  EXPECT_NE(r.out.find("LINE GET /t HTTP/1.1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("H Host: forged.test"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("H Via: 1.1 "), std::string::npos) << r.out;
}

// A second proxy on its own runtime root, listening on 8090.
class TwoProxiesTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root2 = env.root + "/second";
    mkdir(root2.c_str(), 0755);
    onSecond([&] {
      second = netns::spawnIn(0, {env.bin("velcache")}, root2 + "/velcache.log");
      ASSERT_TRUE(vc::waitFor([&] { return vc::readText(root2 + "/velcache.log").find("run\n") != std::string::npos; }));
      int st = 0;
      env.zcon({"96,1", "set", "bool:1=true", "u32[]:2=8090"}, &st);
      ASSERT_EQ(st, 0);
    });
    ASSERT_TRUE(vc::waitFor([] { return vc::canConnect("127.0.0.1", 8090); }));
  }
  void TearDown() override {
    if (second.running()) onSecond([&] { env.zcon({"96", "shutdown"}); });
    second.stop();
  }
  template <class F>
  void onSecond(F f) {
    setenv("OMBRELIX_ROOT", root2.c_str(), 1);
    f();
    setenv("OMBRELIX_ROOT", env.root.c_str(), 1);
  }
  std::string root2;
  netns::Process second;
};

TEST_F(TwoProxiesTest, ParentGetsTheAbsoluteUrlAndLoopsAreRefused) {
  int st = 0;
  env.zcon({"96,1", "set", "ip:3=127.0.0.1", "u32:4=8090"}, &st);
  ASSERT_EQ(st, 0);
  vc::Result r = env.curl({echoUrl("/via-parent")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("LINE GET /via-parent HTTP/1.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("H X-Forwarded-For: 127.0.0.1, 127.0.0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("H Via: 1.1 127.0.0.1 (Belvanti HttpProxy), 1.1 127.0.0.1 (Belvanti HttpProxy)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(vc::waitFor([&] {
    return vc::readText(root2 + "/velcache.log").find(std::string("127.0.0.1 GET http://") + Env::kOrigin +
                                                      ":8000/via-parent action=allow") != std::string::npos;
  })) << vc::readText(root2 + "/velcache.log");

  // A direct rule sends a path past the parent.
  env.zcon({"96,6", "add", "str:3008=/direct*", "bool:3205=true", "u32:3014=0"}, &st);
  ASSERT_EQ(st, 0);
  r = env.curl({echoUrl("/direct")});
  EXPECT_NE(r.out.find("H X-Forwarded-For: 127.0.0.1\n"), std::string::npos) << r.out;

  // Each proxy the other's parent: the request comes back to the first,
  // which recognises its own id.
  onSecond([&] { env.zcon({"96,1", "set", "ip:3=127.0.0.1", "u32:4=8080"}, &st); });
  ASSERT_EQ(st, 0);
  r = env.curl({"-w", "\n%{http_code}", echoUrl("/loop")});
  EXPECT_NE(r.out.find("\n403"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("There is a loop in network for HTTP traffic"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("LINE GET /loop"), std::string::npos) << r.out;
}

class NginxTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    if (IsSkipped()) return;
    if (!env.startNginx()) GTEST_SKIP() << "needs nginx and openssl";
  }
};

TEST_F(NginxTest, FilesArriveWholeOverOneOriginConnection) {
  std::string big;
  for (int i = 0; i < 300000; ++i) big += char('A' + (i * 7) % 53);
  vc::writeText(env.www + "/srv/big.bin", big);
  vc::writeText(env.www + "/srv/small.txt", "small\n");
  std::string base = std::string("http://") + Env::kOrigin + "/srv/";
  vc::Result r = env.curl({"-o", env.root + "/got1", base + "big.bin", "-o", env.root + "/got2", base + "small.txt",
                           "-o", env.root + "/got3", base + "big.bin"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(vc::readText(env.root + "/got1"), big);
  EXPECT_EQ(vc::readText(env.root + "/got2"), "small\n");
  EXPECT_EQ(vc::readText(env.root + "/got3"), big);
  std::string log = vc::readText(env.nginxLog);
  // "N GET ..." lines: the same connection number each time.
  std::istringstream in(log);
  std::string line, first;
  int n = 0;
  while (std::getline(in, line)) {
    std::string conn = line.substr(0, line.find(' '));
    if (first.empty()) first = conn;
    EXPECT_EQ(conn, first) << log;
    ++n;
  }
  EXPECT_EQ(n, 3) << log;
  // Ranges pass to the origin.
  r = env.curl({"-r", "10-19", base + "big.bin"});
  EXPECT_EQ(r.out, big.substr(10, 10));
}

TEST_F(NginxTest, ChunkedToAnHttpTenClientLosesItsFraming) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  vc::writeText(env.www + "/gz/t.txt", text);
  std::string url = std::string("http://") + Env::kOrigin + "/gz/t.txt";
  vc::Result r = env.curl({"-0", "-i", "--compressed", url});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 500);
  size_t end = r.out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string head = r.out.substr(0, end);
  EXPECT_NE(head.find("HTTP/1.0 200 OK"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(r.out.substr(end + 4), text);
  // An HTTP/1.1 client gets the chunks as they came.
  r = env.curl({"-i", "--compressed", url});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos) << r.out.substr(0, 500);
  EXPECT_EQ(r.out.substr(r.out.find("\r\n\r\n") + 4), text);
}

TEST_F(NginxTest, ConnectTunnelCarriesTls) {
  vc::writeText(env.www + "/secret.txt", "over tls\n");
  vc::Result r = env.curl({"-k", "-p", std::string("https://") + Env::kOrigin + "/secret.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "over tls\n");
  // HTTP/1.0 CONNECT as well.
  r = env.curl({"-k", "--proxy1.0", "127.0.0.1:8080", std::string("https://") + Env::kOrigin + "/secret.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "over tls\n");
}

}  // namespace

namespace {

// One request on a kept client connection; the response up to its length.
std::string exchangeOn(int fd, const std::string& request) {
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[8192];
  size_t need = std::string::npos;
  while (need == std::string::npos || got.size() < need) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    size_t end = got.find("\r\n\r\n");
    size_t len = got.find("Content-Length: ");
    if (end != std::string::npos && len != std::string::npos && len < end)
      need = end + 4 + std::stoul(got.substr(len + 16));
  }
  return got;
}

std::string peerLine(const std::string& response) {
  size_t at = response.find("PEER ");
  return at == std::string::npos ? std::string() : response.substr(at, response.find('\n', at) - at);
}

TEST_F(ProxyTest, NtlmClientKeepsItsUpstreamConnection) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string host = std::string(Env::kOrigin) + ":8000";
  auto request = [&](const std::string& path) {
    return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nAuthorization: NTLM TlRMTVNTUAABAAAAB4IIog==\r\n\r\n";
  };
  std::string first = exchangeOn(fd, request("/a1"));
  ASSERT_NE(first.find("LINE GET /a1"), std::string::npos) << first;
  // Another client meanwhile: it must not get the pinned connection.
  vc::Result other = env.curl({echoUrl("/b")});
  ASSERT_EQ(other.status, 0) << other.out;
  std::string second = exchangeOn(fd, request("/a2"));
  close(fd);
  ASSERT_NE(second.find("LINE GET /a2"), std::string::npos) << second;
  EXPECT_FALSE(peerLine(first).empty()) << first;
  EXPECT_EQ(peerLine(first), peerLine(second));
  EXPECT_NE(peerLine(first), peerLine(other.out)) << other.out;
  EXPECT_NE(env.log().find("has NTLM Authorization header"), std::string::npos) << env.log();
}

}  // namespace

namespace {

// squid on the origin side as the parent proxy.
class SquidParentTest : public NginxTest {
 protected:
  void SetUp() override {
    NginxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string squid = netns::findProgram("squid");
    if (squid.empty()) GTEST_SKIP() << "needs squid";
    std::string dir = env.root + "/squid";
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    chmod(env.root.c_str(), 0755);
    squidLog = dir + "/access.log";
    vc::writeText(dir + "/squid.conf",
                  "http_port " + std::string(Env::kOrigin) + ":3128\nhttp_access allow all\ncache deny all\n"
                  "cache_effective_user proxy\npid_filename " + dir + "/squid.pid\naccess_log stdio:" + squidLog +
                  "\ncache_log " + dir + "/cache.log\ncoredump_dir " + dir + "\nshutdown_lifetime 0 seconds\n");
    env.others.push_back(env.peer.run({squid, "-N", "-f", dir + "/squid.conf"}, dir + "/squid.out"));
    ASSERT_TRUE(vc::waitFor([&] { return env.peerCanConnect(3128); }, 20000)) << vc::readText(dir + "/cache.log");
    int st = 0;
    std::string out = env.zcon({"96,1", "set", std::string("ip:3=") + Env::kOrigin, "u32:4=3128"}, &st);
    ASSERT_EQ(st, 0) << out;
  }
  std::string squidLog;
};

TEST_F(SquidParentTest, ConnectGoesThroughTheParent) {
  vc::writeText(env.www + "/secret.txt", "over tls via squid\n");
  vc::Result r = env.curl({"-k", "-p", std::string("https://") + Env::kOrigin + "/secret.txt"});
  ASSERT_EQ(r.status, 0) << r.out << env.log();
  EXPECT_EQ(r.out, "over tls via squid\n");
  EXPECT_TRUE(vc::waitFor([&] {
    return vc::readText(squidLog).find(std::string("CONNECT ") + Env::kOrigin + ":443") != std::string::npos;
  })) << vc::readText(squidLog);
  // A plain request goes through it as well, with the absolute URL.
  vc::writeText(env.www + "/plain.txt", "plain via squid\n");
  r = env.curl({std::string("http://") + Env::kOrigin + "/plain.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "plain via squid\n");
  EXPECT_TRUE(vc::waitFor([&] {
    return vc::readText(squidLog).find(std::string("GET http://") + Env::kOrigin + "/plain.txt") != std::string::npos;
  })) << vc::readText(squidLog);
}

}  // namespace
