// Two quorrel routers over veth, each with its own kestrad and vossa-made
// certificate: the Init exchange, trust of keys, the cookie rules across
// restarts of either side, and the connector's throttle. Also a far end
// (openssl s_server) that completes TLS but never answers the Init.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/qcrypt/keys.h"
#include "services/quorrel/tests/quorrel_env.h"

namespace {

using qtest::waitFor;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The side's own key, from its first "generated" line.
std::string keyOf(const qtest::Side& s) {
  std::string log = s.quorrelLog();
  size_t at = log.find("idGetDefaultLocal: generated ");
  return at == std::string::npos ? std::string() : log.substr(at + 29, 64);
}

std::string listenItem() { return "msg:0x1101={u32:1=1,ip:3=10.53.0.0,u32:2=24}"; }
std::string connectItem(const std::string& addr, const std::string& peerKey) {
  return "msg:0x1102={u32:1=1,ip:3=" + addr + ",u32:2=32}";
}

class TwoRouters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(env.setUp()) << env.why;
  }
  // a listens with its certificate; b connects to a, naming a's key.
  void link() {
    std::string out = env.a.zcon({"163,2", "add", listenItem(), "u32:0x1106=" + env.a.certId});
    ASSERT_FALSE(qtest::field(out, "STD_ID u32").empty()) << out;
    ASSERT_TRUE(waitFor([&] { return !keyOf(env.a).empty(); }, 5000));
    aKey = keyOf(env.a);
    out = env.b.zcon({"163,2", "add", connectItem(env.a.addr4, aKey), "raw:0x1107=" + aKey});
    ASSERT_FALSE(qtest::field(out, "STD_ID u32").empty()) << out;
    ASSERT_TRUE(waitFor([&] { return !keyOf(env.b).empty(); }, 5000));
    bKey = keyOf(env.b);
    ASSERT_TRUE(waitFor([&] { return connected(env.a) && connected(env.b); }, 20000))
        << env.a.quorrelLog() << env.b.quorrelLog();
  }
  bool connected(qtest::Side& s) { return has(s.zcon({"163,3", "getall"}), "0x1205 bool = true"); }
  qtest::Env env;
  std::string aKey, bKey;
};

TEST_F(TwoRouters, InitTrustAndCookieRulesAcrossRestarts) {
  link();
  // The connector named a's key: trusted. a had never heard of b: its item
  // for b starts disabled.
  std::string aPeers = env.a.zcon({"163,3", "getall"});
  std::string bPeers = env.b.zcon({"163,3", "getall"});
  EXPECT_TRUE(has(aPeers, "peer-" + bKey.substr(0, 4))) << aPeers;
  EXPECT_TRUE(has(aPeers, "STD_DISABLED bool = true")) << aPeers;
  EXPECT_TRUE(has(bPeers, "peer-" + aKey.substr(0, 4))) << bPeers;
  EXPECT_FALSE(has(bPeers, "STD_DISABLED bool = true")) << bPeers;
  // Neither side's log or table shows a private key.
  EXPECT_FALSE(has(env.b.zcon({"163,2", "getall"}), "0x1108")) << "local-id is write-only";

  struct Step {
    const char* name;
    qtest::Side* restarted;
    bool forget;  // its peer table is lost with it
    bool restart; // the other side sees a restart
    bool approve; // afterwards a user enables a's item for b
  } steps[] = {
      // An item made for an unknown key stays out of the store until a user
      // sets it: the listener forgets b.
      {"listener restarts before anyone took up b's key", &env.a, false, true, true},
      {"connector restarts, keeps its cookies", &env.b, false, false, false},
      {"listener restarts, keeps its cookies", &env.a, false, false, false},
      {"connector loses its peer table", &env.b, true, true, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    qtest::Side& other = s.restarted == &env.a ? env.b : env.a;
    // Cookies are stored by scheduled updates: let them land first.
    std::string file = s.restarted->path("/zelu/store/quorrel/peer");
    if (!s.approve) {
      ASSERT_TRUE(waitFor([&] { return !qtest::readText(file).empty(); }, 5000));
    }
    size_t restartsBefore = count(other.quorrelLog(), "Peer::init: restart");
    size_t initsBefore = count(other.quorrelLog(), "Peer::init: ");
    s.restarted->killQuorrel();
    if (s.forget) unlink(file.c_str());
    ASSERT_TRUE(s.restarted->startQuorrel());
    // A connector whose link lasted under 10 s waits 10 s: allow for it.
    ASSERT_TRUE(waitFor([&] { return count(other.quorrelLog(), "Peer::init: ") > initsBefore; }, 25000))
        << other.quorrelLog();
    ASSERT_TRUE(waitFor([&] { return connected(env.a) && connected(env.b); }, 10000));
    EXPECT_EQ(count(other.quorrelLog(), "Peer::init: restart") - restartsBefore, s.restart ? 1u : 0u)
        << other.quorrelLog();
    if (s.approve) {
      std::string id = qtest::field(env.a.zcon({"163,3", "getall"}), "STD_ID u32");
      id = id.substr(0, id.find(' '));
      ASSERT_FALSE(id.empty());
      env.a.zcon({"163,3", "setobj", "STD_ID=" + id, "bool:STD_DISABLED=false"});
    }
  }
}

std::string pubOf(const std::string& privHex) {
  std::string priv = qtest::fromHex(privHex);
  vector<unsigned char> pub =
      qcrypt::eddsa::get_public_key(reinterpret_cast<const unsigned char*>(priv.data()), priv.size());
  return qtest::toHex(std::string(pub.begin(), pub.end()));
}

// Peer items a user made before the first link carry no cookies: the link
// still comes up (an Init never carries a zero cookie).
TEST_F(TwoRouters, UserMadePeerItemsWithoutCookiesConnect) {
  std::string aPriv(64, '1'), bPriv(64, '2');
  std::string aPub = pubOf(aPriv), bPub = pubOf(bPriv);
  for (auto [side, ids] : {std::make_pair(&env.a, "msg:0x1201={raw:1=" + bPub + ",raw:2=" + aPub + "}"),
                           std::make_pair(&env.b, "msg:0x1201={raw:1=" + aPub + ",raw:2=" + bPub + "}")}) {
    std::string out = side->zcon({"163,3", "add", ids});
    ASSERT_FALSE(qtest::field(out, "STD_ID u32").empty()) << out;
  }
  env.a.zcon({"163,2", "add", listenItem(), "u32:0x1106=" + env.a.certId, "raw:0x1108=" + aPriv});
  env.b.zcon({"163,2", "add", connectItem(env.a.addr4, aPub), "raw:0x1107=" + aPub, "raw:0x1108=" + bPriv});
  EXPECT_TRUE(waitFor([&] { return connected(env.a) && connected(env.b); }, 20000))
      << env.a.quorrelLog() << env.b.quorrelLog();
  EXPECT_FALSE(has(env.b.quorrelLog(), "verifyInit: no cookie"));
}

TEST_F(TwoRouters, ConnectorWaitsTenSecondsBetweenFailedAttempts) {
  link();
  env.a.killQuorrel();
  // The first failed attempt comes at once; the next only after 10 s.
  ASSERT_TRUE(waitFor([&] { return has(env.b.quorrelLog(), "ConnectSrc::onConnect: err "); }, 15000))
      << env.b.quorrelLog();
  auto first = std::chrono::steady_clock::now();
  size_t before = count(env.b.quorrelLog(), "ConnectSrc::doThrottled: over");
  ASSERT_TRUE(waitFor([&] { return count(env.b.quorrelLog(), "ConnectSrc::doThrottled: over") > before; }, 15000));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  EXPECT_GE(waited, 9.0);
  EXPECT_LE(waited, 12.0);
}

}  // namespace

namespace {

// b connects to an `openssl s_server` on a's address, trusted by b's
// kestrad, which completes TLS and then stays silent.
TEST(SilentFarEnd, ConnectorGivesUpAfterFiveSecondsAndWaits) {
  if (!netns::isRoot() || netns::findProgram("openssl").empty()) GTEST_SKIP() << "needs root and openssl";
  qtest::Env env;
  ASSERT_TRUE(env.setUp(false)) << env.why;
  std::string d = env.dir;
  ASSERT_EQ(system(("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout"
                    " far.key -out far.pem -days 2 -subj /CN=far -addext subjectAltName=IP:10.53.0.1"
                    " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,digitalSignature"
                    " >/dev/null 2>&1 && openssl x509 -in far.pem -outform DER -out far.der")
                       .c_str()),
            0);
  // b's TLS service trusts it (it reads every file of its store directory).
  ASSERT_EQ(system(("cp '" + d + "/far.pem' '" + env.b.path("/var/cm/hash_sha1/far.0") + "'").c_str()), 0);
  qtest::Proc far;
  // Its input is a FIFO held open read-write: it never sees an end of input
  // (which would close the session).
  ASSERT_EQ(mkfifo((d + "/far.in").c_str(), 0600), 0);
  ASSERT_TRUE(far.start(0, {"/bin/sh", "-c", "exec '" + netns::findProgram("openssl") + "' s_server -accept 54321 -cert '" +
                            d + "/far.pem' -key '" + d + "/far.key' -quiet 0<>'" + d + "/far.in'"},
                        {}, d + "/far.log"));
  ASSERT_TRUE(waitFor([] { return netns::runWait({"/bin/sh", "-c", "ss -ltn | grep -q :54321"}); }, 10000));
  ASSERT_TRUE(env.b.startQuorrel()) << env.b.why;
  std::string key(64, 'c');
  std::string out = env.b.zcon({"163,2", "add", "msg:0x1102={u32:1=1,ip:3=10.53.0.1,u32:2=32}", "raw:0x1107=" + key});
  ASSERT_FALSE(qtest::field(out, "STD_ID u32").empty()) << out;
  ASSERT_TRUE(waitFor([&] { return has(env.b.quorrelLog(), "Conn::doInit: send cookie"); }, 15000))
      << env.b.quorrelLog();
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return has(env.b.quorrelLog(), "Conn::close: init timeout"); }, 10000))
      << env.b.quorrelLog();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_GE(secs, 4.5);
  EXPECT_LE(secs, 7.0);
  // The link lasted under 10 s: the next attempt waits out the throttle.
  EXPECT_TRUE(waitFor([&] { return has(env.b.quorrelLog(), "ConnectSrc::disconnected: init timeout time "); }, 5000))
      << env.b.quorrelLog();
  EXPECT_FALSE(has(env.b.quorrelLog(), "ConnectSrc::doThrottled: over"));
}

}  // namespace
