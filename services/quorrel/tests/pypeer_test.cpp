// quorrel against an independent peer (tests/peer.py: its own TLS client,
// frames and Init proof) and against `openssl s_server`, a far end that
// never sends Init.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qcrypt/keys.h"
#include "services/quorrel/tests/quorrel_env.h"

namespace {

const char* kPython = "/usr/bin/python3";

std::string peerScript() { return std::string(OMB_SOURCE_DIR) + "/services/quorrel/tests/peer.py"; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The seconds on the peer's "closed S" line, or -1.
double closedAfter(const std::string& out) {
  size_t at = out.find("closed ");
  if (at == std::string::npos) return -1;
  // The 7 skips "closed " itself, so "closed 5.02" gives 5.02; atof stops at the first character
  // that cannot belong to the number.
  return atof(out.c_str() + at + 7);
}

// One Env serves the whole suite, so quorrel's log and its conn and peer items carry over from
// test to test. Each run that needs a fresh identity therefore takes a key seed that no other run
// uses, and a test must not count on an empty log or table.
class PyPeer : public ::testing::Test {
 protected:
  // Leaves one of three states for SetUp: env null when python3 or its modules are missing, which
  // skips each test; env set but ready false, which fails each test; or ready true with serverKey
  // filled.
  static void SetUpTestSuite() {
    if (access(kPython, X_OK) != 0 ||
        system("/usr/bin/python3 -c 'import OpenSSL, cryptography' >/dev/null 2>&1") != 0)
      return;
    env = new qtest::Env;
    if (!env->setUp()) {
      why = env->why;
      return;
    }
    // Side a listens for the whole test network.
    std::string out =
        env->a.zcon({"163,2", "add", "msg:0x1101={u32:1=1,ip:3=10.53.0.0,u32:2=24}", "str:STD_NAME=lan"});
    if (qtest::field(out, "STD_ID u32").empty()) why = "conn item: " + out;
    // Waits for the listener itself, since a peer that connects earlier would find no open port. A
    // failed add skips the 10-second wait.
    ready = why.empty() && qtest::waitFor([] { return has(env->a.quorrelLog(), "ListenSrc::start: "); }, 10000);
    // The listener's key, which a connecting peer names in its proof.
    serverKey = qtest::generatedKey(env->a);
    ready = ready && serverKey.size() == 64;
  }
  // Deleting env kills the programs of both sides and removes their directory unless QUORREL_KEEP
  // is set; with env null this does nothing.
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (!env) GTEST_SKIP() << "needs root, python3-openssl and python3-cryptography";
    ASSERT_TRUE(ready) << why;
  }
  // Runs one case of the peer with its own key; its output.
  std::string run(const std::string& kase, char seed, const std::string& host = "") {
    std::string out = env->dir + "/peer-" + kase + ".out";
    // Holder 0 is the test process's own namespace, which Env::setUp made side a's, so the peer
    // reaches a's addresses locally. Seed '1' becomes a key of 64 ones, so a seed must be a hex
    // digit. The exit code is dropped: a peer killed after 30 seconds is still judged by what it
    // printed.
    qtest::runIn(0, {kPython, peerScript(), host.empty() ? env->a.addr4 : host, kase, std::string(64, seed), serverKey},
                 {}, out, 30000);
    return qtest::readText(out);
  }
  static inline qtest::Env* env = nullptr;
  static inline bool ready = false;
  static inline std::string why;
  static inline std::string serverKey;
};

TEST_F(PyPeer, TableOfPeerBehaviours) {
  struct Case {
    const char* kase;
    char seed;                // the peer's key
    std::vector<std::string> peerSees;
    std::string quorrelLogs;  // a line quorrel prints ("" = none checked)
    // Checked both ways: where this is false, an "init ok" in the output fails the row.
    bool answered;            // quorrel answered the Init
  } cases[] = {
      {"good", '1', {"init ok"}, "Peer::init: ", true},
      {"unknown", '2', {"init ok"}, "", true},
      {"unproven", '3', {"closed"}, "verifyInit: no proof", false},
      {"claimed", '4', {"closed"}, "verifyInit: bad proof", false},
      {"replayed", '5', {"closed"}, "verifyInit: bad proof", false},
      {"receiver", '0', {"closed"}, "verifyInit: bad proof", false},
      {"shortkey", '6', {"closed"}, "verifyInit: no ID", false},
      {"overlong", '7', {"init ok", "frame 0002 bad message", "closed"}, "Conn::close: bad message", true},
      {"close", '8', {"init ok", "closed"}, "Conn::close: peer going away", true},
      {"apply", '9', {"init ok", "response c005 7 peer not trusted"}, "", true},
      {"second", 'a', {"init ok", "refused already connected", "first c005"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kase);
    std::string out = run(c.kase, c.seed);
    for (const std::string& s : c.peerSees) EXPECT_TRUE(has(out, s)) << out;
    EXPECT_EQ(has(out, "init ok"), c.answered) << out;
    if (*c.quorrelLogs.c_str()) {
      // quorrel writes its log from a separate process, so the line can appear after the peer has
      // exited.
      EXPECT_TRUE(qtest::waitFor([&] { return has(env->a.quorrelLog(), c.quorrelLogs); }, 5000)) << c.quorrelLogs;
    }
  }
  // An unknown key gets a peer item, disabled until a user enables it.
  std::string peers = env->a.zcon({"163,3", "getall"});
  EXPECT_TRUE(has(peers, "STD_DISABLED bool = true")) << peers;
}

TEST_F(PyPeer, SilentPeerIsDroppedAfterFiveSeconds) {
  std::string out = run("noinit", 'b');
  double secs = closedAfter(out);
  // The window allows half a second below the five and three above. The -1 of a missing "closed"
  // line fails here too.
  EXPECT_GE(secs, 4.5) << out;
  EXPECT_LE(secs, 8.0) << out;
  EXPECT_TRUE(qtest::waitFor([] { return has(env->a.quorrelLog(), "Conn::close: init timeout"); }, 3000));
}

}  // namespace

namespace {

TEST_F(PyPeer, ConnAndPeerItemRefusals) {
  // Both are full length, 64 hex digits for 32 bytes. The rows cut or extend them: substr(2)
  // leaves 31 bytes, substr(4) leaves 30, and an added "00" makes 33.
  std::string key(64, '7'), priv(64, '9');
  struct Case {
    std::string table;
    std::vector<std::string> fields;
    std::string error;
  } cases[] = {
      {"163,2", {"msg:0x1101={u32:1=1,ip:3=10.9.0.0,u32:2=16}", "msg:0x1102={u32:1=1,ip:3=10.9.0.1,u32:2=32}",
                 "raw:0x1107=" + key},
       "must use exactly one of connect and listen"},
      {"163,2", {"str:STD_NAME=neither"}, "must use exactly one of connect and listen"},
      {"163,2", {"msg:0x1102={u32:1=1,ip:3=10.9.0.1,u32:2=32}"}, "missing or invalid peer-id"},
      {"163,2", {"msg:0x1102={u32:1=1,ip:3=10.9.0.1,u32:2=32}", "raw:0x1107=" + key.substr(2)},
       "missing or invalid peer-id"},
      {"163,2", {"msg:0x1102={u32:1=1,ip:3=10.9.0.1,u32:2=32}", "raw:0x1107=" + std::string(64, '0')},
       "missing or invalid peer-id"},
      {"163,2", {"msg:0x1101={u32:1=1,ip:3=10.9.0.0,u32:2=16}", "raw:0x1108=" + priv.substr(2)}, "invalid local-id"},
      {"163,2", {"msg:0x1101={u32:1=1,ip:3=10.9.0.0,u32:2=16}", "raw:0x1108=" + priv + "00"}, "invalid local-id"},
      {"163,2", {"msg:0x1101={u32:1=1,ip:3=10.9.0.0,u32:2=16}", "u32:0x1109=2"}, "unknown purpose"},
      {"163,3", {"msg:0x1201={raw:2=" + key + "}"}, "missing or invalid id"},
      {"163,3", {"msg:0x1201={raw:1=" + key.substr(4) + "}"}, "missing or invalid id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " " + c.fields[0]);
    std::vector<std::string> args = {c.table, "add"};
    args.insert(args.end(), c.fields.begin(), c.fields.end());
    std::string out = env->a.zcon(args);
    EXPECT_TRUE(has(out, c.error)) << out;
    EXPECT_TRUE(qtest::field(out, "STD_ID u32").empty()) << out;
  }
  // The same pair twice.
  std::string pair = "msg:0x1201={raw:1=" + key + ",raw:2=" + serverKey + "}";
  // The first add has to succeed for the second to be a duplicate, so no earlier item may hold
  // this pair.
  EXPECT_FALSE(qtest::field(env->a.zcon({"163,3", "add", pair}), "STD_ID u32").empty());
  EXPECT_TRUE(has(env->a.zcon({"163,3", "add", pair}), "id and local-id pair must be unique"));
}

}  // namespace

namespace {

// The listener takes connections from inside its prefix only; an
// IPv4-mapped address counts as the IPv4 address.
TEST_F(PyPeer, ListenPrefixFilter) {
  struct Case {
    std::string host;
    bool accepted;
    std::string logged;
  } cases[] = {
      {"10.53.0.1", true, "ListenSrc::start: accept 10.53.0.1/32"},
      {"::ffff:10.53.0.1", true, "ListenSrc::start: accept 10.53.0.1/32"},
      {"fd53::1", false, "ListenSrc::start: refuse fd53::1/128"},
  };
  // The rows use 'c', 'd' and 'e'. A fourth row would take 'f', the key of the shadow test below,
  // and a fifth 'g', which is no hex digit.
  char seed = 'c';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The first two rows expect the same log line, so only text written after this point counts;
    // otherwise the second could pass on the first one's line.
    size_t before = env->a.quorrelLog().size();
    std::string out = run("good", seed++, c.host);
    EXPECT_EQ(has(out, "init ok"), c.accepted) << out;
    EXPECT_TRUE(qtest::waitFor([&] { return has(env->a.quorrelLog().substr(before), c.logged); }, 5000))
        << env->a.quorrelLog().substr(before);
  }
}

}  // namespace

namespace {

// A trusted peer's parameters never stand in for the service's own entries.
TEST_F(PyPeer, PeerParametersCannotShadowTheServicesOwn) {
  // A key no other case of this suite uses.
  std::string priv = qtest::fromHex(std::string(64, 'f'));
  vector<unsigned char> pub =
      qcrypt::eddsa::get_public_key(reinterpret_cast<const unsigned char*>(priv.data()), priv.size());
  std::string pubHex = qtest::toHex(std::string(pub.begin(), pub.end()));
  // The item must be in place before the peer connects. Its id is the public half of the private
  // key that seed 'f' gives to run, and its local-id is the listener's key. Without it the peer
  // would be an unknown one and get "peer not trusted", as in the "apply" case.
  std::string out = env->a.zcon({"163,3", "add", "msg:0x1201={raw:1=" + pubHex + ",raw:2=" + serverKey + "}"});
  ASSERT_FALSE(qtest::field(out, "STD_ID u32").empty()) << out;
  out = run("shadow", 'f');
  EXPECT_TRUE(has(out, "response c005 ")) << out;
  EXPECT_FALSE(has(out, "not trusted")) << out;
  std::string line;
  ASSERT_TRUE(qtest::waitFor(
      [&] {
        std::string log = env->a.quorrelLog();
        size_t at = log.find("installing [shadowed]");
        if (at == std::string::npos) return false;
        line = log.substr(at, log.find('\n', at) - at);
        return true;
      },
      5000))
      << env->a.quorrelLog();
  // Requires an entry to be present, so the absence check below cannot pass on a line that lists
  // none.
  EXPECT_TRUE(has(line, "COLOR")) << line;
  EXPECT_FALSE(has(line, "LOCAL_ED25519_PRIVATE_KEY")) << line;
  // Equal first and last positions mean the name occurs at most once; a second entry of that name
  // would make them differ.
  EXPECT_EQ(line.find("LOCAL_NAME"), line.rfind("LOCAL_NAME")) << line;
  EXPECT_EQ(line.find("REMOTE_ADDR"), line.rfind("REMOTE_ADDR")) << line;
}

}  // namespace
