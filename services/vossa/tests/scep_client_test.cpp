// The SCEP client end to end: the real vossa (with its worker) enrols,
// renews and refuses CAs against the Debian scepserver as the CA. Each
// certificate it gets is checked with `openssl verify` against the
// scepserver's own CA certificate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/qmsg/tests/rawbus.h"
#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;
using vt::field;

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

class ScepClient : public ::testing::Test {
 protected:
  void SetUp() override {
    int rc = -1;
    std::string out = env.sh("scepserver ca -init -depot depot -keySize 2048 -organization 'Peer CA'", &rc);
    ASSERT_EQ(rc, 0) << out;
    env.startSeed(0x5c);
    env.startWorker();
    env.startVossa();
  }
  void TearDown() override { peer.stop(); }

  void startPeer(const std::string& challenge) {
    std::string log = env.file("scepserver.log");
    // The port is found free a moment before the peer binds it; a test running
    // at the same time may take it first, so the peer starts again elsewhere.
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      port = freePort();
      ASSERT_GT(port, 0);
      std::vector<std::string> argv = {"/usr/bin/scepserver", "-depot", env.file("depot"), "-port",
                                       std::to_string(port), "-allowrenew", "0", "-crtvalid", "30"};
      // Without a challenge the peer takes renewals (which carry none).
      if (!challenge.empty()) argv.insert(argv.end(), {"-challenge", challenge});
      unlink(log.c_str());  // each attempt's own lines
      peer.start(argv, {}, log);
      bool taken = false;
      up = vt::waitFor([&] {
        taken = vt::readText(log).find("address already in use") != std::string::npos;
        return taken || env.sh("curl -s -o /dev/null -w '%{http_code}' '" + url() + "?operation=GetCACaps'") == "200";
      }) && !taken;
      if (!up) peer.stop();
      if (!taken) break;
    }
    ASSERT_TRUE(up) << vt::readText(log);
  }
  std::string url() { return "http://127.0.0.1:" + std::to_string(port) + "/scep"; }

  // A template for router.example, then command 12 with the given keys.
  std::string addClient(std::vector<std::string> keys) {
    std::string name = "router" + std::to_string(++clients);
    std::string tpl = field(env.zcon({"19,1", "add", "str:STD_NAME=" + name, "str:113=router.example",
                                      "u32:123=0x5", "u32:103=2048"}),
                            "STD_ID u32");
    keys.insert(keys.begin(), {"19,1", "12", "u32:STD_ID=" + tpl});
    return env.zcon(keys);
  }
  std::string entry(const std::string& id) { return env.zcon({"19,1", "getobj", "u32:STD_ID=" + id}); }
  // Waits until the entry's status text is `status` (and, for "idle", it
  // holds a certificate from the CA) and returns the entry.
  std::string waitStatus(const std::string& id, const std::string& status, int ms = 20000) {
    std::string out;
    vt::waitFor(
        [&] {
          out = entry(id);
          return field(out, "0x12d str") == "\"" + status + "\"" &&
                 (status != "idle" || !field(out, "0x8c str").empty());
        },
        ms);
    return out;
  }
  // The trust-store links as "name -> target" lines, sorted.
  std::string links() {
    return env.sh("cd root/var/cm/hash_sha1 2>/dev/null && for l in $(ls | LC_ALL=C sort); do "
                  "echo \"$l -> $(readlink $l)\"; done");
  }
  // The subject hash of a PEM certificate, as the trust links name it.
  std::string subjectHash(const std::string& pem) {
    env.sh("openssl x509 -in '" + pem + "' -outform DER -out hash.der");
    return env.sh("python3 " OMB_SOURCE_DIR "/services/vossa/tests/subject_hash.py hash.der").substr(0, 8);
  }
  std::string certFile(const std::string& id) {
    return env.path("/var/cm/cert/" + vt::toHex(std::string(1, char(std::stoi(id)))).substr(1));
  }

  Env env;
  vt::Process peer;
  int port = 0;
  int clients = 0;
};

TEST_F(ScepClient, EnrolsAndRenewsFromScepserver) {
  startPeer("");
  std::string out = addClient({"str:323=" + url(), "str:303=s3cret", "str:317=peer"});
  std::string id = field(out, "STD_ID u32");
  ASSERT_FALSE(id.empty()) << out;
  out = waitStatus(id, "idle");
  ASSERT_FALSE(field(out, "0x8c str").empty()) << out << env.vossaLog();
  EXPECT_EQ(field(out, "0x25 u32"), "4");
  // The challenge never comes back on the bus.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(field(out, "0x12f str"), "") << out;
  // The certificate verifies against the peer's CA and names the router.
  int rc = -1;
  std::string first = certFile(id);
  std::string v = env.sh("openssl verify -CAfile depot/ca.pem '" + first + "'", &rc);
  EXPECT_EQ(rc, 0) << v;
  EXPECT_NE(env.sh("openssl x509 -noout -subject -in '" + first + "'").find("CN = router.example"),
            std::string::npos);
  std::string serial = env.sh("openssl x509 -noout -serial -in '" + first + "'");
  // The CA fingerprint (SHA-256 by default) is the peer CA's.
  std::string fp = env.sh("openssl x509 -noout -fingerprint -sha256 -in depot/ca.pem | cut -d= -f2 | tr -d ':\\n' | "
                          "tr A-F a-f");
  EXPECT_EQ(field(out, "0x13b str"), "\"" + fp + "\"") << out;
  // The CA certificate is in the store as <name>_CA, untrusted (nobody
  // asked for it); the entry's own link carries its subject hash.
  std::string all = env.zcon({"19,1", "getall"});
  EXPECT_NE(all.find("\"router1_CA\""), std::string::npos) << all;
  std::string caId = field(out, "0x191 u32");
  ASSERT_FALSE(caId.empty()) << out;
  std::string ca = entry(caId);
  EXPECT_EQ(field(ca, "STD_NAME str"), "\"router1_CA\"") << ca;
  EXPECT_EQ(field(ca, "0xc bool"), "false") << ca;
  EXPECT_EQ(links(), subjectHash(first) + ".0 -> " + first + "\n");

  // Renewal: a new certificate from the same CA for the same key.
  out = env.zcon({"19,7", "1", "u32:STD_ID=" + id}, &rc);
  EXPECT_EQ(rc, 0) << out;
  ASSERT_TRUE(vt::waitFor(
      [&] { return env.sh("openssl x509 -noout -serial -in '" + first + "'") != serial; }, 20000))
      << env.vossaLog();
  out = waitStatus(id, "idle");
  v = env.sh("openssl verify -CAfile depot/ca.pem '" + first + "'", &rc);
  EXPECT_EQ(rc, 0) << v;

  // The store survives a restart with the certificate and key.
  env.stopVossa();
  env.startVossa();
  out = waitStatus(id, "idle");
  EXPECT_FALSE(field(out, "0x8c str").empty()) << out;
  EXPECT_EQ(field(out, "0x5c bool"), "true") << out;
  // The key at rest belongs to the certificate.
  out = env.zcon({"19,1", "3", "u32:STD_ID=" + id});
  EXPECT_FALSE(field(out, "0x8f raw").empty()) << out;
}

TEST_F(ScepClient, RefusesCaOutsideThePinAndWrongChallenge) {
  startPeer("right");
  struct Case {
    std::vector<std::string> keys;
    const char* status;
  } cases[] = {
      // A pinned fingerprint that is not the peer's: the CA is refused.
      {{"str:324=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
       "requesting-ca-certificate-failed"},
      // The CA refuses the wrong challenge.
      {{"str:303=wrong"}, "requesting-certificate-failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<std::string> keys = c.keys;
    keys.push_back("str:323=" + url());
    std::string out = addClient(keys);
    std::string id = field(out, "STD_ID u32");
    ASSERT_FALSE(id.empty()) << out;
    out = waitStatus(id, c.status);
    EXPECT_EQ(field(out, "0x12d str"), std::string("\"") + c.status + "\"") << out << env.vossaLog();
    EXPECT_TRUE(field(out, "0x8c str").empty()) << out;
    env.zcon({"19,1", "remove", "u32:STD_ID=" + id});
  }
  // The right pin, written as openssl prints it, is accepted.
  std::string fp = env.sh("openssl x509 -noout -fingerprint -sha256 -in depot/ca.pem | cut -d= -f2 | tr -d '\\n'");
  std::string out = addClient({"str:323=" + url(), "str:303=right", "str:324=" + fp});
  std::string id = field(out, "STD_ID u32");
  out = waitStatus(id, "idle");
  EXPECT_FALSE(field(out, "0x8c str").empty()) << out << env.vossaLog();

  // Bad settings are refused at once.
  EXPECT_NE(addClient({"str:323=ftp://x/scep"}).find("Bad URL provided!"), std::string::npos);
  EXPECT_NE(env.zcon({"19,1", "12"}).find("ERR"), std::string::npos);
}

// With 325 the CA comes in trusted and linked; an entry links itself only
// once it holds a certificate from the CA.
TEST_F(ScepClient, TrustsItsCaWhenAskedAndLinksOnlyEnrolledEntries) {
  startPeer("right");
  std::string out = addClient({"str:323=" + url(), "str:303=wrong"});
  std::string refused = field(out, "STD_ID u32");
  ASSERT_FALSE(refused.empty()) << out;
  waitStatus(refused, "requesting-certificate-failed");
  // Not enrolled: no link (the CA, untrusted, has none either).
  EXPECT_EQ(links(), "");
  env.zcon({"19,1", "remove", "u32:STD_ID=" + refused});
  // (The CA it brought in, router1_CA, is taken over by the next entry.)

  out = addClient({"str:323=" + url(), "str:303=right", "bool:325=true"});
  std::string id = field(out, "STD_ID u32");
  out = waitStatus(id, "idle");
  ASSERT_FALSE(field(out, "0x8c str").empty()) << out << env.vossaLog();
  EXPECT_EQ(field(out, "0x145 bool"), "true") << out;
  std::string caId = field(out, "0x191 u32");
  std::string ca = entry(caId);
  EXPECT_EQ(field(ca, "STD_NAME str"), "\"router2_CA\"") << ca;
  EXPECT_EQ(field(ca, "0xc bool"), "true") << ca;
  std::string own = certFile(id), caFile = certFile(caId);
  auto rel = [](const std::string& path) { return path; };
  std::string want = subjectHash(own) + ".0 -> " + rel(own) + "\n" + subjectHash("depot/ca.pem") + ".0 -> " +
                     rel(caFile) + "\n";
  std::string a = subjectHash(own), b = subjectHash("depot/ca.pem");
  if (b < a) want = b + ".0 -> " + rel(caFile) + "\n" + a + ".0 -> " + rel(own) + "\n";
  EXPECT_EQ(links(), want) << env.vossaLog();
  EXPECT_NE(env.vossaLog().find("store: scep CA imported router1_CA"), std::string::npos);
  // The linked CA file is the peer's CA.
  EXPECT_EQ(env.sh("openssl x509 -in '" + caFile + "' -noout -fingerprint -sha256"),
            env.sh("openssl x509 -in depot/ca.pem -noout -fingerprint -sha256"));
}

// Capabilities with CRLF line ends name nothing (the carriage return stays
// part of each line): the request then goes by GET, signed with SHA-1 and
// encrypted with DES-EDE3-CBC, its Base64 percent-encoded.
TEST_F(ScepClient, CrlfCapabilitiesMeanGetWithSha1AndDes3) {
  int rc = -1;
  std::string out = env.sh(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout script-ca.key -out script-ca.pem -subj '/CN=Script CA' "
      "-days 2 -addext basicConstraints=critical,CA:TRUE && "
      "openssl x509 -in script-ca.pem -outform DER -out script-ca.der && "
      "printf 'POSTPKIOperation\\r\\nAES\\r\\nSHA-256\\r\\n' > caps.txt",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  vt::Process script;
  script.start({"/usr/bin/python3", std::string(OMB_SOURCE_DIR) + "/services/vossa/tests/scep_peer.py",
                env.file("caps.txt"), env.file("script-ca.der"), env.file("ops.log"), env.file("port")},
               {}, env.file("script.log"));
  ASSERT_TRUE(vt::waitFor([&] { return !vt::readText(env.file("port")).empty(); })) << vt::readText(env.file("script.log"));
  port = std::stoi(vt::readText(env.file("port")));
  out = addClient({"str:323=" + url()});
  std::string id = field(out, "STD_ID u32");
  ASSERT_FALSE(id.empty()) << out;
  out = waitStatus(id, "requesting-certificate-failed");
  ASSERT_EQ(field(out, "0x12d str"), "\"requesting-certificate-failed\"") << out << env.vossaLog();
  std::string ops = vt::readText(env.file("ops.log"));
  ASSERT_EQ(ops.compare(0, 34, "GET /scep?operation=PKIOperation&m"), 0) << ops;
  // The message: reserved characters escaped as %xx, nothing else.
  std::string msg = ops.substr(ops.find("message=") + 8);
  msg = msg.substr(0, msg.find(' '));
  EXPECT_EQ(msg.find_first_of("+/="), std::string::npos) << msg;
  vt::writeText(env.file("msg.txt"), msg);
  out = env.sh("python3 -c \"import sys,urllib.parse,base64; "
               "sys.stdout.buffer.write(base64.b64decode(urllib.parse.unquote(open('msg.txt').read())))\" > msg.der && "
               "openssl cms -verify -noverify -binary -inform DER -in msg.der -out env.der && "
               "openssl cms -cmsout -print -inform DER -in msg.der | grep -A1 digestAlgorithm && "
               "openssl cms -cmsout -print -inform DER -in env.der | grep -A1 contentEncryptionAlgorithm && "
               "openssl cms -decrypt -binary -inform DER -in env.der -recip script-ca.pem -inkey script-ca.key "
               "-out req.der && openssl req -inform DER -in req.der -noout -verify -subject",
               &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("algorithm: sha1"), std::string::npos) << out;
  EXPECT_NE(out.find("algorithm: des-ede3-cbc"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = router.example"), std::string::npos) << out;
  // The self-signed certificate that signs the first request is an end
  // entity's: no keyCertSign without basicConstraints.
  out = env.sh("openssl pkcs7 -inform DER -in msg.der -print_certs -out signer.pem && "
               "openssl verify -x509_strict -CAfile signer.pem signer.pem 2>&1 && "
               "openssl x509 -in signer.pem -noout -ext keyUsage,basicConstraints",
               &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("Certificate Sign"), std::string::npos) << out;
  script.stop();
}

// [19,7] command 0x60001 from [24,0]: a renewal the CA refused is given up
// (its next key dropped, the job reset) and the client checks its state
// afresh, instead of resuming the refused renewal. From anyone else the
// command changes nothing.
TEST_F(ScepClient, RecheckFromTheSystemGivesUpARefusedRenewal) {
  startPeer("right");
  std::string out = addClient({"str:323=" + url(), "str:303=right"});
  std::string id = field(out, "STD_ID u32");
  ASSERT_FALSE(id.empty()) << out;
  out = waitStatus(id, "idle");
  ASSERT_FALSE(field(out, "0x8c str").empty()) << out << env.vossaLog();
  std::string fingerprint = field(out, "0x8c str");
  // A renewal carries no challenge: this CA refuses it.
  int rc = -1;
  out = env.zcon({"19,7", "1", "u32:STD_ID=" + id}, &rc);
  ASSERT_EQ(rc, 0) << out;
  out = waitStatus(id, "requesting-certificate-failed");
  ASSERT_EQ(field(out, "0x12d str"), "\"requesting-certificate-failed\"") << out << env.vossaLog();

  // The bus takes a service number as sender only from the process that
  // listens as that service: this test listens as the system service 24.
  std::string sys24 = env.path("/ram/zlbus/24");
  int listen24 = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa24{};
  sa24.sun_family = AF_UNIX;
  snprintf(sa24.sun_path, sizeof sa24.sun_path, "%s", sys24.c_str());
  ASSERT_EQ(bind(listen24, reinterpret_cast<sockaddr*>(&sa24), sizeof sa24), 0);
  ASSERT_EQ(listen(listen24, 8), 0);
  auto recheck = [&](std::vector<uint32_t> from) {
    rawbus::Client bus(env.path("/ram/zlbus/19"));
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{19, 7});
    m.set(SYS_CMD, 0x60001u);
    m.set(SYS_FROM, vector<uint32_t>(from.begin(), from.end()));
    m.set(SYS_REQID, 7u);
    zl::message reply;
    EXPECT_TRUE(bus.ok() && bus.send(m) && bus.receive(reply, 10000));
    EXPECT_FALSE(reply.has(SYS_ERRNO));
  };
  recheck({24, 1});
  EXPECT_EQ(field(entry(id), "0x12d str"), "\"requesting-certificate-failed\"");
  recheck({24, 0});
  out = waitStatus(id, "idle");
  EXPECT_EQ(field(out, "0x12d str"), "\"idle\"") << out << env.vossaLog();
  close(listen24);
  unlink(sys24.c_str());
  EXPECT_NE(env.vossaLog().find("canceling failing renew/new enroll to recheck certificates"), std::string::npos);
  // The certificate and key it holds stay.
  EXPECT_EQ(field(out, "0x8c str"), fingerprint) << out;
  out = env.zcon({"19,1", "3", "u32:STD_ID=" + id});
  EXPECT_FALSE(field(out, "0x8f raw").empty()) << out;
}

}  // namespace
