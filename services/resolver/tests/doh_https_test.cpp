// DNS-over-HTTPS through the TLS service: the real `resolver` and the real
// `kestrad` (with the stand-in certificate manager) on one runtime root, the
// Python DoH responder speaking HTTPS with an openssl-made certificate, and
// the certificate checked against the trust store.
#include "services/kestrad/tests/kestrad_env.h"
#include "services/resolver/tests/service_env.h"

namespace {

const int kPort = 8443;

TEST(DohHttps, ResolvesThroughTheTlsServiceWithTheCertificateChecked) {
  if (!netns::isRoot() || !netns::enterOwnNetns()) GTEST_SKIP() << "needs root and network namespaces";
  kt::Certs certs;
  ASSERT_TRUE(certs.make()) << "openssl certificates";
  kt::Env tls;
  ASSERT_TRUE(tls.setUp(certs)) << "kestrad and the stand-in certificate manager";
  svc::Env env;
  env.root = tls.root;
  unsetenv("ZL_SERVICE");
  if (!env.startPeer(kPort, certs.path("srv.pem"), certs.path("srv.key")))
    GTEST_SKIP() << "python3 with dnspython needed";
  env.start();

  struct Case {
    std::string host;
    std::string name;
    std::string expect;
  } cases[] = {
      {"localhost", "www.example", "192.0.2.1"},  // the certificate's name
      {"localhost", "nxhost.example", "dns name does not exist"},
      {"wrong.invalid", "other.example", "dns server failure"},  // not the certificate's name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.name);
    std::string out = env.zcon({"14,2", "set", "bool:17=true",
                                "str:16=https://" + c.host + ":" + std::to_string(kPort) + "/dns-query"});
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
    // The HTTP client finds the server's address through the DNS service.
    env.zcon({"14,3", "add", "str:1=" + c.host, "ip:5=127.0.0.1"});
    out = env.zcon({"14", "3", "str:3=" + c.name});
    EXPECT_NE(out.find(c.expect), std::string::npos)
        << out << env.log() << svc::readText(tls.root + "/kestrad.log");
  }
  EXPECT_EQ(svc::count(env.peerRequests(), "POST /dns-query"), 2);
  env.stop();
  tls.tearDown();
  env.root.clear();
  netns::runWait({"/bin/rm", "-rf", certs.dir});
}

}  // namespace
