// DNS-over-HTTPS path end to end: the real service POSTs to the Python
// responder (plain HTTP on loopback), answers bus resolves and port-53
// clients, caches answers and name errors, refuses replies that do not match
// the query, and keeps block lists on this path.
#include "services/resolver/tests/service_env.h"

namespace {

const int kPort = 8053;

class DohTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    if (!env.startPeer(kPort)) GTEST_SKIP() << "python3 with dnspython needed";
    env.start();
  }
  void useDoh(const std::string& path) {
    std::string out = env.zcon({"14,2", "set", "str:16=http://127.0.0.1:" + std::to_string(kPort) + path});
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
  }
  svc::Env env;
};

TEST_F(DohTest, AnswersComeFromTheServerAndThenFromTheCache) {
  useDoh("/dns-query");
  std::string out = env.zcon({"14", "3", "str:3=www.example"});
  EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out << env.log();
  EXPECT_EQ(svc::count(env.peerRequests(), "POST /dns-query"), 1);
  out = env.zcon({"14", "3", "str:3=WWW.example"});
  EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out;
  EXPECT_EQ(svc::count(env.peerRequests(), "POST /dns-query"), 1) << "second answer not from the cache";

  // Name error with an SOA: passed on and remembered.
  out = env.zcon({"14", "3", "str:3=nx.example"});
  EXPECT_NE(out.find("dns name does not exist"), std::string::npos) << out;
  out = env.zcon({"14", "3", "str:3=nx.example"});
  EXPECT_NE(out.find("dns name does not exist"), std::string::npos) << out;
  EXPECT_EQ(svc::count(env.peerRequests(), "POST /dns-query"), 2);

  // Field 12 keeps a request off DNS-over-HTTPS (no server: failure).
  out = env.zcon({"14", "3", "str:3=other.example", "bool:12=true"});
  EXPECT_NE(out.find("dns server failure"), std::string::npos) << out;
  EXPECT_EQ(svc::count(env.peerRequests(), "POST /dns-query"), 2);
}

TEST_F(DohTest, MismatchedRepliesAndErrorStatusesAreServerFailures) {
  useDoh("/dns-query");
  std::string out = env.zcon({"14", "3", "str:3=spoof.example"});
  EXPECT_NE(out.find("dns server failure"), std::string::npos) << out;

  useDoh("/wrong");
  out = env.zcon({"14", "3", "str:3=a.example"});
  EXPECT_NE(out.find("dns server failure"), std::string::npos) << out;
  EXPECT_NE(env.log().find("DoH server response not OK: 404: no doh here"), std::string::npos) << env.log();
  env.zcon({"14", "3", "str:3=b.example"});
  EXPECT_NE(env.log().find("[ignoring repeated messages]"), std::string::npos) << env.log();

  // Nothing listens there: connection error, server failure, no hang.
  env.zcon({"14,2", "set", "str:16=http://127.0.0.1:1/dns-query"});
  out = env.zcon({"14", "3", "str:3=c.example"});
  EXPECT_NE(out.find("dns server failure"), std::string::npos) << out;
}

TEST_F(DohTest, PortClientsAndBlockListsOnTheDohPath) {
  std::string dig = netns::findProgram("dig");
  if (dig.empty()) GTEST_SKIP() << "dig needed";
  useDoh("/dns-query");
  env.zcon({"14,2", "set", "bool:3=true"});
  std::string file = env.root + "/flash/rw/disk/ads.txt";
  netns::runWait({"/bin/mkdir", "-p", env.root + "/flash/rw/disk"});
  svc::writeText(file, "0.0.0.0 Ads.Example\n");
  env.zcon({"14,5", "add", "str:1=ads.txt"});
  ASSERT_TRUE(svc::waitFor([&] { return env.log().find("name import done") != std::string::npos; }));

  std::string out = env.root + "/dig.out";
  netns::runWait({"/bin/sh", "-c", dig + " +short +time=3 +tries=1 @127.0.0.1 www.example A > " + out});
  EXPECT_EQ(svc::readText(out), "192.0.2.1\n");
  netns::runWait({"/bin/sh", "-c", dig + " +short +time=3 +tries=1 @127.0.0.1 ads.example A > " + out});
  EXPECT_EQ(svc::readText(out), "0.0.0.0\n");
  EXPECT_EQ(svc::count(env.peerRequests(), "POST /dns-query"), 1);
  std::string lists = env.zcon({"14,5", "getall"});
  EXPECT_NE(lists.find("0x4 u32 = 1"), std::string::npos) << lists;
}

}  // namespace
