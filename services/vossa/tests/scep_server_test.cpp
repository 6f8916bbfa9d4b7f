// The SCEP server end to end: the real vossa (with its worker) behind the
// real web front end, a local CA made through the bus, and as clients the
// Debian scepclient, curl, and SCEP messages made by our codec (itself
// checked against openssl in scep_test) sent with curl. Every certificate
// handed out is checked with `openssl verify` and `openssl x509`.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <time.h>

#include "platform/qmsg/util.h"
#include "services/vossa/scep/scep_message.h"
#include "services/vossa/tests/vossa_env.h"

namespace {

using vossa::PkiMessage;
using vt::Env;
using vt::field;
typedef vector<unsigned char> Bytes;

class ScepServer : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startSeed(0x5c);
    env.startWorker();
    env.startVossa();
    std::string out = env.zcon({"19,1", "9", "str:STD_NAME=ca", "str:113=SCEP Test CA", "str:111=Ombrelix Test",
                                "u32:123=0x6d", "u32:103=2048"});
    caId = field(out, "STD_ID u32");
    ASSERT_FALSE(caId.empty()) << out;
    vt::writeText(env.file("ca.der"), vt::fromHex(field(out, "0x81 raw")));
    env.sh("openssl x509 -inform DER -in ca.der -out ca.pem");
    out = env.zcon({"19,4", "add", "u32:1=" + caId, "str:2=/scep/test", "u32:4=30"});
    ASSERT_EQ(field(out, "STD_ID u32"), "1") << out;
    startWebfront();
  }
  void TearDown() override { webfront.stop(); }

  void startWebfront() {
    // Idle connections stay open longer than scepclient's 30 s retry sleep,
    // so its retry does not race the front end closing the connection.
    env.sh("mkdir -p root/zelu/etc && printf 'route /scep/ 19 14\\nidle_timeout 60000\\n' > root/zelu/etc/webfront");
    std::string log = env.file("webfront.log");
    webfront.start({env.bin("webfront"), "--port", "0", "--listen", "127.0.0.1"}, {}, log);
    ASSERT_TRUE(vt::waitFor([&] { return vt::readText(log).find("listening on port ") != std::string::npos; }))
        << vt::readText(log);
    std::string text = vt::readText(log);
    port = std::stoi(text.substr(text.find("listening on port ") + 18));
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // curl's body to `out` (in the test directory); "code type" returned.
  std::string curl(const std::string& args, const std::string& out = "body") {
    return env.sh("curl -s -m 10 -o " + out + " -w '%{http_code} %{content_type}' " + args);
  }
  std::string otp() {
    std::string out = env.zcon({"19,6", "1", "u32:51=10"});
    std::string pw = field(out, "0x1 str");
    if (pw.size() > 2) pw = pw.substr(1, pw.size() - 2);
    return pw;
  }

  // A client identity: a key, a request for the subject (config lines such
  // as "CN = x") with the given openssl req options and challenge, and a
  // self-signed certificate that signs its messages.
  struct Client {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    X509_REQ* req = nullptr;
    ~Client() {
      X509_free(cert);
      EVP_PKEY_free(key);
      X509_REQ_free(req);
    }
  };
  void makeClient(Client& c, const std::string& name, const std::string& subject, const std::string& reqOptions = "",
                  const std::string& challenge = "", const std::string& newkey = "rsa:2048") {
    int rc = -1;
    vt::writeText(env.file(name + ".cnf"),
                  "[req]\nprompt = no\ndistinguished_name = dn\nattributes = attr\n[dn]\n" + subject + "\n[attr]\n" +
                      (challenge.empty() ? "" : "challengePassword = " + challenge + "\n"));
    std::string out = env.sh("openssl req -config " + name + ".cnf -new -newkey " + newkey + " -nodes -keyout " + name +
                                 ".key -out " + name + ".csr " + reqOptions + " && openssl req -x509 -key " + name + ".key -in " + name +
                                 ".csr -days 1 -out " + name + ".self.pem",
                             &rc);
    ASSERT_EQ(rc, 0) << out;
    c.cert = readPem<X509>(name + ".self.pem", PEM_read_X509);
    c.key = readPem<EVP_PKEY>(name + ".key", PEM_read_PrivateKey);
    c.req = readPem<X509_REQ>(name + ".csr", PEM_read_X509_REQ);
    ASSERT_TRUE(c.cert && c.key && c.req);
  }
  template <class T>
  T* readPem(const std::string& name, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
    FILE* f = fopen(env.file(name).c_str(), "r");
    T* x = f ? read(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    return x;
  }
  X509* caCert() { return readPem<X509>("ca.pem", PEM_read_X509); }

  // Sends a PKCSReq (or a GetCertInitial) of the client by POST, or by GET
  // with the Base64 text percent-encoded; decodes the reply into `rep`.
  // The message goes to `path`, encrypted to the certificate in `peerPem`
  // (which also signs the reply); polls name the issuer in `issuerPem`.
  void exchange(Client& c, int type, const std::string& tid, bool post, PkiMessage& rep,
                const std::string& path = "/scep/test", const std::string& peerPem = "ca.pem",
                const std::string& issuerPem = "ca.pem") {
    X509* ca = readPem<X509>(peerPem, PEM_read_X509);
    X509* issuer = readPem<X509>(issuerPem, PEM_read_X509);
    ASSERT_TRUE(ca && issuer);
    PkiMessage m(EVP_sha256(), EVP_aes_128_cbc());
    m.setSigner(c.cert, c.key);
    m.setPeer(nullptr, ca);
    m.messageType = type;
    m.transactionId = tid.c_str();
    for (int i = 0; i < 16; ++i) m.senderNonce.push_back(static_cast<unsigned char>(i * 7 + type));
    m.setRequest(c.req);
    m.issuer.assign(X509_get_subject_name(issuer));
    X509_free(issuer);
    m.subject.assign(X509_REQ_get_subject_name(c.req));
    Bytes der;
    ASSERT_TRUE(m.encode(der)) << m.error().c_str();
    std::string got;
    if (post) {
      vt::writeText(env.file("req.der"), std::string(der.begin(), der.end()));
      got = curl("--data-binary @req.der '" + url(path + "?operation=PKIOperation") + "'", "rep.der");
    } else {
      std::string b64 = zl::base64Encode(der).c_str(), enc;
      for (char ch : b64) enc += ch == '+' ? "%2B" : ch == '/' ? "%2f" : ch == '=' ? "%3D" : std::string(1, ch);
      got = curl("'" + url(path + "?operation=PKIOperation&message=" + enc) + "'", "rep.der");
    }
    if (got != "200 application/x-pki-message") X509_free(ca);
    ASSERT_EQ(got, "200 application/x-pki-message");
    std::string body = vt::readText(env.file("rep.der"));
    rep.setSigner(ca, nullptr);
    rep.addCandidate(c.cert, c.key);
    X509_free(ca);
    ASSERT_EQ(rep.decode(reinterpret_cast<const unsigned char*>(body.data()), body.size()), -1)
        << rep.error().c_str();
    EXPECT_EQ(rep.messageType, vossa::SCEP_CERT_REP);
    EXPECT_EQ(std::string(rep.transactionId.c_str()), tid);
    EXPECT_EQ(std::string(rep.recipientNonce.begin(), rep.recipientNonce.end()),
              std::string(m.senderNonce.begin(), m.senderNonce.end()));
  }
  // A PKCSReq of the client with the transaction id, as DER, to the CA.
  std::string pkcsReq(Client& c, const std::string& tid) {
    X509* ca = caCert();
    PkiMessage m(EVP_sha256(), EVP_aes_128_cbc());
    m.setSigner(c.cert, c.key);
    m.setPeer(nullptr, ca);
    m.messageType = vossa::SCEP_PKCS_REQ;
    m.transactionId = tid.c_str();
    for (int i = 0; i < 16; ++i) m.senderNonce.push_back(static_cast<unsigned char>(i));
    m.setRequest(c.req);
    m.issuer.assign(X509_get_subject_name(ca));
    m.subject.assign(X509_REQ_get_subject_name(c.req));
    Bytes der;
    bool ok = m.encode(der);
    X509_free(ca);
    return ok ? std::string(der.begin(), der.end()) : std::string();
  }
  // The last certificate of a reply to NAME.pem.
  void saveIssued(const PkiMessage& rep, const std::string& name) {
    ASSERT_TRUE(rep.certificates() && sk_X509_num(rep.certificates()) > 0);
    X509* x = sk_X509_value(rep.certificates(), sk_X509_num(rep.certificates()) - 1);
    FILE* f = fopen(env.file(name).c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_X509(f, x);
    fclose(f);
  }

  // A SCEP server on /scep/roll whose CA ("Old CA", old.pem) expires in
  // half an hour, with a next CA ("Next CA", next.pem, its id in nextId).
  void rolloverServer(std::string& nextId) {
    long t = long(time(nullptr));
    std::string out = env.zcon({"19,1", "9", "str:STD_NAME=old", "str:113=Old CA", "u32:123=0x6d", "u32:103=2048",
                                "u64:136=" + std::to_string(t - 60), "u64:137=" + std::to_string(t + 1800)});
    std::string oldId = field(out, "STD_ID u32");
    ASSERT_FALSE(oldId.empty()) << out;
    vt::writeText(env.file("old.der"), vt::fromHex(field(out, "0x81 raw")));
    out = env.zcon({"19,1", "9", "str:STD_NAME=next", "str:113=Next CA", "u32:123=0x6d", "u32:103=2048"});
    nextId = field(out, "STD_ID u32");
    ASSERT_FALSE(nextId.empty()) << out;
    vt::writeText(env.file("next.der"), vt::fromHex(field(out, "0x81 raw")));
    env.sh("openssl x509 -inform DER -in old.der -out old.pem && openssl x509 -inform DER -in next.der -out next.pem");
    out = env.zcon({"19,4", "add", "u32:1=" + oldId, "u32:3=" + nextId, "str:2=/scep/roll", "u32:4=1"});
    ASSERT_FALSE(field(out, "STD_ID u32").empty()) << out;
    EXPECT_EQ(curl("'" + url("/scep/roll?operation=GetCACaps") + "'"), "200 text/plain");
    EXPECT_NE(vt::readText(env.file("body")).find("\nGetNextCACert"), std::string::npos);
  }
  // Restarts vossa (whose SCEP clients and RAs then fetch the CA and check
  // their state at once) and waits for the log line.
  bool restartUntil(const std::string& line) {
    std::string log = env.file("vossa.log");
    size_t from = vt::readText(log).size();
    env.stopVossa();
    env.startVossa();
    return env.waitLine(log, line, from);
  }
  // The id of the transaction waiting for a grant at CA `caId` ("" when none
  // comes within 15 s).
  std::string waitingTransaction(const std::string& caId) {
    std::string waiting;
    vt::waitFor([&] {
      std::string all = env.zcon({"19,5", "getall"});
      // One transaction a paragraph.
      for (size_t at = 0; at < all.size();) {
        size_t end = all.find("\n\n", at);
        std::string one = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (field(one, "0x2 u32") == "1" && field(one, "0x1 u32") == caId) waiting = field(one, "STD_ID u32");
        at = end == std::string::npos ? all.size() : end + 2;
      }
      return !waiting.empty();
    }, 15000);
    return waiting;
  }

  // The Debian scepserver as the upstream CA (challenge "up-secret") on a
  // free port; its URL.
  void startUpstream(vt::Process& up, std::string& upstream) {
    int rc = -1;
    std::string out = env.sh("scepserver ca -init -depot depot -keySize 2048 -organization 'Peer CA'", &rc);
    ASSERT_EQ(rc, 0) << out;
    int upPort = port + 1;
    for (int tries = 0; tries < 20 && !up.running(); ++tries, ++upPort) {
      up.start({"/usr/bin/scepserver", "-depot", env.file("depot"), "-port", std::to_string(upPort), "-challenge",
                "up-secret", "-crtvalid", "30"},
               {}, env.file("up.log"));
      std::string upUrl = "http://127.0.0.1:" + std::to_string(upPort) + "/scep?operation=GetCACaps";
      vt::waitFor([&] { return !up.running() || env.sh("curl -s -o /dev/null -w '%{http_code}' '" + upUrl + "'") == "200"; });
      if (up.running()) break;
    }
    ASSERT_TRUE(up.running()) << vt::readText(env.file("up.log"));
    upstream = "http://127.0.0.1:" + std::to_string(upPort) + "/scep";
  }

  Env env;
  vt::Process webfront;
  std::string caId;
  int port = 0;
};

TEST_F(ScepServer, CapabilitiesAndCaCertificateOverCurl) {
  EXPECT_EQ(curl("'" + url("/scep/test?operation=GetCACaps") + "'"), "200 text/plain");
  EXPECT_EQ(vt::readText(env.file("body")), "SHA-1\nSHA-256\nSHA-512\nDES3\nAES\nRenewal\nSCEPStandard\nPOSTPKIOperation");
  // The operation is matched by its prefix.
  EXPECT_EQ(curl("'" + url("/scep/test?x=1&operation=GetCACapsMore") + "'"), "200 text/plain");

  EXPECT_EQ(curl("'" + url("/scep/test?operation=GetCACert&message=any") + "'", "got.der"),
            "200 application/x-x509-ca-cert");
  EXPECT_EQ(vt::readText(env.file("got.der")), vt::readText(env.file("ca.der")));
  int rc = -1;
  env.sh("openssl x509 -inform DER -in got.der -out got.pem && openssl verify -CAfile ca.pem got.pem", &rc);
  EXPECT_EQ(rc, 0);

  struct Case {
    const char* target;
    const char* status;
  } cases[] = {
      {"/scep/test?operation=GetNextCACert", "400"},  // no next CA configured
      {"/scep/test?operation=Nothing", "406"},
      {"/scep/test", "406"},
      {"/scep/other?operation=GetCACaps", "404"},
      {"/scep/test?operation=PKIOperation", "406"},              // no message
      {"/scep/test?operation=PKIOperation&message=abc", "406"},  // too short
      {"/scep/test?operation=PKIOperation&message=%%%25zz", "406"},
      {"/scep/test?operation=PKIOperation&message=AAAAAAAAAAAA", "406"},  // not a PKI message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string got = curl("'" + url(c.target) + "'");
    EXPECT_EQ(got.substr(0, 3), c.status) << got;
  }
  // POST carries PKIOperation only.
  std::string got = curl("--data-binary x '" + url("/scep/test?operation=GetCACert") + "'");
  EXPECT_EQ(got.substr(0, 3), "406") << got;
  // The service is still there.
  EXPECT_EQ(curl("'" + url("/scep/test?operation=GetCACaps") + "'"), "200 text/plain");
}

TEST_F(ScepServer, ScepclientEnrolsWithOneTimePassword) {
  std::string pw = otp();
  ASSERT_EQ(pw.size(), 20u) << pw;
  // The password is kept hashed: neither the store file nor the table
  // shows it.
  EXPECT_EQ(vt::readText(env.path("/zelu/store/cert/scep_otp")).find(pw), std::string::npos);
  EXPECT_EQ(env.zcon({"19,6", "getall"}).find(pw), std::string::npos);

  int rc = -1;
  std::string out = env.sh("scepclient -server-url " + url("/scep/test") + " -challenge " + pw +
                               " -private-key dev.key -certificate dev.pem -cn device-one -keySize 2048 2>&1",
                           &rc);
  ASSERT_EQ(rc, 0) << out << env.vossaLog();
  out = env.sh("openssl verify -CAfile ca.pem dev.pem", &rc);
  EXPECT_EQ(rc, 0) << out;
  std::string text = env.sh("openssl x509 -in dev.pem -noout -subject -text");
  EXPECT_NE(text.find("CN = device-one"), std::string::npos) << text;
  EXPECT_EQ(text.find("CA:TRUE"), std::string::npos) << text;
  // The certificate belongs to the client's key.
  EXPECT_EQ(env.sh("openssl x509 -in dev.pem -noout -pubkey"), env.sh("openssl pkey -in dev.key -pubout"));
  EXPECT_NE(env.vossaLog().find("authorized by OTP"), std::string::npos);
  EXPECT_NE(env.vossaLog().find("SCEP request subject: "), std::string::npos);

  // The transaction is recorded as authorized, with the issued certificate.
  out = env.zcon({"19,5", "getall"});
  EXPECT_EQ(field(out, "0x2 u32"), "4") << out;
  EXPECT_FALSE(field(out, "0x15 u32").empty()) << out;
}

TEST_F(ScepServer, WaitsForGrantThenPollingGetsTheCertificate) {
  Client c;
  makeClient(c, "dev", "O = Ombrelix Test\nCN = device-two");
  PkiMessage first;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-two", true, first);
  EXPECT_EQ(first.status, vossa::SCEP_PENDING);
  std::string out = env.zcon({"19,5", "getall"});
  std::string txn = field(out, "STD_ID u32");
  EXPECT_EQ(field(out, "0x2 u32"), "1") << out;
  EXPECT_EQ(field(out, "0x5 str"), "\"tid-two\"") << out;
  // The same request again is the same transaction, still waiting.
  PkiMessage again;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-two", false, again);
  EXPECT_EQ(again.status, vossa::SCEP_PENDING);
  PkiMessage poll;
  exchange(c, vossa::SCEP_GET_CERT_INITIAL, "tid-two", false, poll);
  EXPECT_EQ(poll.status, vossa::SCEP_PENDING);
  EXPECT_EQ(env.zcon({"19,5", "getcount"}).find("= 2"), std::string::npos);

  int rc = -1;
  env.zcon({"19,5", "1", "u32:STD_ID=" + txn}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(env.zcon({"19,5", "1", "u32:STD_ID=" + txn}).find("not in pending state!"), std::string::npos);
  PkiMessage granted;
  exchange(c, vossa::SCEP_GET_CERT_INITIAL, "tid-two", false, granted);
  ASSERT_EQ(granted.status, vossa::SCEP_SUCCESS);
  saveIssued(granted, "two.pem");
  out = env.sh("openssl verify -CAfile ca.pem two.pem", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(env.sh("openssl x509 -in two.pem -noout -pubkey"), env.sh("openssl pkey -in dev.key -pubout"));
  // Polling again hands out the same certificate, not a second one.
  PkiMessage later;
  exchange(c, vossa::SCEP_GET_CERT_INITIAL, "tid-two", true, later);
  ASSERT_EQ(later.status, vossa::SCEP_SUCCESS);
  saveIssued(later, "two-again.pem");
  EXPECT_EQ(vt::readText(env.file("two.pem")), vt::readText(env.file("two-again.pem")));

  // Polling for a transaction that does not exist fails with badCertId.
  PkiMessage unknown;
  exchange(c, vossa::SCEP_GET_CERT_INITIAL, "tid-none", true, unknown);
  EXPECT_EQ(unknown.status, vossa::SCEP_FAILURE);
  EXPECT_EQ(unknown.failInfo, vossa::SCEP_BAD_CERT_ID);
}

// Requests nobody authorized are kept as pending transactions up to a cap
// per client address and one per server; the oldest make room.
TEST_F(ScepServer, PendingTransactionsAreCappedPerClientAndServer) {
  Client c;
  makeClient(c, "flood", "CN = flood");
  // 20 requests from 127.0.0.2, then 16 from each of 127.0.0.3 to .10
  // (144 in all), each a new transaction.
  std::string script;
  auto send = [&](unsigned host, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      std::string tid = "t" + std::to_string(host) + "-" + std::to_string(i);
      vt::writeText(env.file(tid + ".der"), pkcsReq(c, tid));
      script += "curl -s -m 10 -o /dev/null --interface 127.0.0." + std::to_string(host) + " --data-binary @" + tid +
                ".der '" + url("/scep/test?operation=PKIOperation") + "' || exit 1\n";
    }
  };
  send(2, 20);
  int rc = -1;
  vt::writeText(env.file("flood.sh"), script);
  std::string out = env.sh("sh flood.sh", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(field(env.zcon({"19,5", "getcount"}), "STD_COUNT u32"), "16");
  // The 4 oldest made room.
  out = env.zcon({"19,5", "getall"});
  for (unsigned i = 0; i < 20; ++i)
    EXPECT_EQ(out.find("\"t2-" + std::to_string(i) + "\"") != std::string::npos, i >= 4) << i << "\n" << out;

  script.clear();
  for (unsigned host = 3; host <= 10; ++host) send(host, 16);
  vt::writeText(env.file("flood.sh"), script);
  out = env.sh("sh flood.sh", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(field(env.zcon({"19,5", "getcount"}), "STD_COUNT u32"), "128");
  // The 16 oldest (127.0.0.2's) made room for the newest.
  std::string all = env.zcon({"19,5", "getall"});
  EXPECT_EQ(all.find("\"t2-"), std::string::npos);
  EXPECT_NE(all.find("\"t3-0\""), std::string::npos);
  EXPECT_NE(all.find("\"t10-15\""), std::string::npos);

  // Still stored: a restart keeps them.
  env.stopVossa();
  env.startVossa();
  EXPECT_EQ(field(env.zcon({"19,5", "getcount"}), "STD_COUNT u32"), "128");
}

// Weak and malformed keys get a failure (badRequest) and leave nothing
// behind, even with a valid one-time password.
TEST_F(ScepServer, WeakKeysAreRefused) {
  int rc = -1;
  std::string out = env.sh("openssl ecparam -name prime256v1 -param_enc explicit -out explicit.pem", &rc);
  ASSERT_EQ(rc, 0) << out;
  for (const char* newkey : {"rsa:512", "rsa:1024", "ec:explicit.pem"}) {
    Client c;
    makeClient(c, "weak", "CN = weak", "", otp(), newkey);
    PkiMessage rep;
    exchange(c, vossa::SCEP_PKCS_REQ, std::string("tid-") + newkey, true, rep);
    EXPECT_EQ(rep.status, vossa::SCEP_FAILURE) << newkey;
    EXPECT_EQ(rep.failInfo, vossa::SCEP_BAD_REQUEST) << newkey;
  }
  EXPECT_EQ(field(env.zcon({"19,5", "getcount"}), "STD_COUNT u32"), "0");
  EXPECT_EQ(field(env.zcon({"19,1", "getcount"}), "STD_COUNT u32"), "1");  // the CA
  std::string log = env.vossaLog();
  EXPECT_NE(log.find("RSA key of 512 bits refused: at least 2048 required"), std::string::npos) << log;
  EXPECT_NE(log.find("EC key without a named curve refused"), std::string::npos) << log;
  // The smallest key certified.
  Client good;
  makeClient(good, "rsa2048", "CN = rsa2048", "", otp(), "rsa:2048");
  PkiMessage rep;
  exchange(good, vossa::SCEP_PKCS_REQ, "tid-rsa2048", true, rep);
  EXPECT_EQ(rep.status, vossa::SCEP_SUCCESS);
}

TEST_F(ScepServer, OneTimePasswordAuthorizesOneRequestOnly) {
  std::string pw = otp();
  Client a, b;
  makeClient(a, "a", "CN = otp-a", "", pw);
  makeClient(b, "b", "CN = otp-b", "", pw);
  PkiMessage ra, rb;
  exchange(a, vossa::SCEP_PKCS_REQ, "tid-a", true, ra);
  EXPECT_EQ(ra.status, vossa::SCEP_SUCCESS);
  exchange(b, vossa::SCEP_PKCS_REQ, "tid-b", true, rb);
  EXPECT_EQ(rb.status, vossa::SCEP_PENDING);
  EXPECT_EQ(field(env.zcon({"19,6", "getall"}), "0x3 bool"), "true");
  // A password nobody was given authorizes nothing.
  Client c;
  makeClient(c, "c", "CN = otp-c", "", "0123456789abcdef0123");
  PkiMessage rc;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-c", true, rc);
  EXPECT_EQ(rc.status, vossa::SCEP_PENDING);
}

TEST_F(ScepServer, RequestNeverMakesACaAndKeepsItsNames) {
  std::string pw = otp();
  Client c;
  makeClient(c, "ca-ask",
             "O = Ombrelix Test\nCN = sneaky",
             "-addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature,keyEncipherment"
             " -addext subjectAltName=DNS:sneaky.example,IP:192.0.2.9",
             pw);
  PkiMessage rep;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-ca", true, rep);
  ASSERT_EQ(rep.status, vossa::SCEP_SUCCESS);
  saveIssued(rep, "sneaky.pem");
  std::string text = env.sh("openssl x509 -in sneaky.pem -noout -text");
  EXPECT_EQ(text.find("CA:TRUE"), std::string::npos) << text;
  EXPECT_EQ(text.find("Certificate Sign"), std::string::npos) << text;
  EXPECT_EQ(text.find("CRL Sign"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:sneaky.example, IP Address:192.0.2.9"), std::string::npos) << text;
  // Nothing it issued can sign a certificate that openssl would accept.
  int rc = -1;
  env.sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout leaf.key -subj /CN=leaf -days 1 -out leaf.self.pem && "
         "openssl x509 -in leaf.self.pem -CA sneaky.pem -CAkey ca-ask.key -CAcreateserial -days 1 -out leaf.pem && "
         "cat ca.pem sneaky.pem > chain.pem && openssl verify -CAfile ca.pem -untrusted sneaky.pem leaf.pem",
         &rc);
  EXPECT_NE(rc, 0);
  std::string log = env.vossaLog();
  EXPECT_NE(log.find("SCEP request asked for CA usage, dropped: keyCertSign,cRLSign"), std::string::npos) << log;
  EXPECT_NE(log.find("sneaky"), std::string::npos) << log;
  EXPECT_NE(log.find("DNS:sneaky.example, IP:192.0.2.9"), std::string::npos) << log;
}

// Renewals: signed with a certificate of the same CA for the same key. One
// that is still young gets the certificate it has; one signed with a
// revoked certificate is not authorized and waits.
TEST_F(ScepServer, RenewalOfAValidAndOfARevokedCertificate) {
  std::string pw = otp();
  Client c;
  makeClient(c, "ren", "CN = renewer", "", pw);
  PkiMessage rep;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-first", true, rep);
  ASSERT_EQ(rep.status, vossa::SCEP_SUCCESS);
  saveIssued(rep, "ren-issued.pem");
  // Sign the next request with the issued certificate.
  X509_free(c.cert);
  c.cert = readPem<X509>("ren-issued.pem", PEM_read_X509);
  ASSERT_TRUE(c.cert);
  PkiMessage young;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-renew", true, young);
  ASSERT_EQ(young.status, vossa::SCEP_SUCCESS);
  saveIssued(young, "ren-same.pem");
  EXPECT_EQ(vt::readText(env.file("ren-same.pem")), vt::readText(env.file("ren-issued.pem")));

  // Revoke it (the CA's CRL is rebuilt); the renewal now waits.
  std::string all = env.zcon({"19,1", "getall"});
  size_t at = all.find("STD_NAME str = \"renewer");
  ASSERT_NE(at, std::string::npos) << all;
  std::string id = field(all.substr(all.rfind("STD_ID u32", at)), "STD_ID u32");
  int rc = -1;
  std::string out = env.zcon({"19,3", "2", "u32:STD_ID=" + id}, &rc);
  ASSERT_EQ(rc, 0) << out;
  PkiMessage revoked;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-revoked", true, revoked);
  EXPECT_EQ(revoked.status, vossa::SCEP_PENDING);
  EXPECT_NE(env.vossaLog().find("cert revoked by CRL"), std::string::npos) << env.vossaLog();
  // A signer from another CA is refused outright.
  Client s;
  makeClient(s, "stranger", "CN = renewer");
  env.sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -subj /CN=Other -days 2 && "
         "openssl x509 -req -in stranger.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -days 1 "
         "-out stranger.issued.pem");
  X509_free(s.cert);
  s.cert = readPem<X509>("stranger.issued.pem", PEM_read_X509);
  ASSERT_TRUE(s.cert);
  PkiMessage foreign;
  exchange(s, vossa::SCEP_PKCS_REQ, "tid-foreign", true, foreign);
  EXPECT_EQ(foreign.status, vossa::SCEP_FAILURE);
  EXPECT_EQ(foreign.failInfo, vossa::SCEP_BAD_MESSAGE_CHECK);
}

// A SCEP client of our own server rolls over when the server's CA is about
// to expire: the server announces GetNextCACert, the client fetches the next
// CA, enrols with it (the request waits for a grant) and switches over to
// the next CA and its certificate. Each restart runs the client's state
// check at once (loading fetches the CA, then checks), instead of a minute
// later.
TEST_F(ScepServer, ClientRollsOverToTheNextCa) {
  std::string nextId;
  rolloverServer(nextId);
  if (HasFatalFailure()) return;
  std::string out;
  std::string tpl = field(env.zcon({"19,1", "add", "str:STD_NAME=rolltpl", "str:113=roll.example", "u32:123=0x5",
                                    "u32:103=2048"}),
                          "STD_ID u32");
  out = env.zcon({"19,1", "12", "u32:STD_ID=" + tpl, "str:323=" + url("/scep/roll"), "str:303=" + otp()});
  std::string id = field(out, "STD_ID u32");
  ASSERT_FALSE(id.empty()) << out;
  std::string certFile = env.path("/var/cm/cert/" + vt::toHex(std::string(1, char(std::stoi(id)))).substr(1));
  auto verifies = [&](const std::string& caPem) {
    int rc = -1;
    env.sh("openssl verify -CAfile " + caPem + " '" + certFile + "'", &rc);
    return rc == 0;
  };
  ASSERT_TRUE(vt::waitFor([&] { return verifies("old.pem"); }, 20000)) << env.vossaLog();

  // The CA is about to expire and the client knows no next CA yet.
  ASSERT_TRUE(restartUntil("next CA certificate updated")) << env.vossaLog();
  // Now it asks the next CA for a certificate, which waits for a grant.
  ASSERT_TRUE(restartUntil("requesting rollover certificate!")) << env.vossaLog();
  std::string waiting = waitingTransaction(nextId);
  ASSERT_FALSE(waiting.empty()) << env.zcon({"19,5", "getall"}) << env.vossaLog();
  int rc = -1;
  out = env.zcon({"19,5", "1", "u32:STD_ID=" + waiting}, &rc);
  ASSERT_EQ(rc, 0) << out;
  // The request is sent again (same key, same transaction) and granted; the
  // certificate from the next CA is held back while the current one serves.
  ASSERT_TRUE(restartUntil("certificate received")) << env.vossaLog();
  EXPECT_TRUE(verifies("old.pem"));
  // Then the switch-over: the next CA is valid already.
  ASSERT_TRUE(restartUntil("certificate rollover!")) << env.vossaLog();
  ASSERT_TRUE(vt::waitFor([&] { return verifies("next.pem"); }, 10000)) << env.vossaLog();
  std::string fp = env.sh("openssl x509 -noout -fingerprint -sha256 -in next.pem | cut -d= -f2 | tr -d ':\\n' | "
                          "tr A-F a-f");
  ASSERT_TRUE(vt::waitFor([&] { return field(env.zcon({"19,1", "getobj", "u32:STD_ID=" + id}), "0x13b str") ==
                                        "\"" + fp + "\""; }))
      << env.zcon({"19,1", "getobj", "u32:STD_ID=" + id});
}

// An RA in front of our own SCEP server, whose CA is about to expire: the
// RA fetches the next CA and shows it by GetNextCACert, then gets its own
// next certificate from the next CA, announces GetNextCACert and hands out
// both.
TEST_F(ScepServer, RaShowsTheNextCaAndItsNextCertificate) {
  std::string nextId;
  rolloverServer(nextId);
  if (HasFatalFailure()) return;
  std::string tpl = field(env.zcon({"19,1", "add", "str:STD_NAME=ratpl", "str:113=ra.example", "u32:123=0x5",
                                    "u32:103=2048"}),
                          "STD_ID u32");
  std::string out = env.zcon({"19,11", "add", "str:40=/scep/ra", "str:43=" + url("/scep/roll"), "u32:22=" + tpl,
                              "str:3=" + otp()});
  ASSERT_FALSE(field(out, "STD_ID u32").empty()) << out;
  ASSERT_TRUE(vt::waitFor(
      [&] { return curl("'" + url("/scep/ra?operation=GetCACert") + "'", "ra.p7") == "200 application/x-x509-ca-ra-cert"; },
      20000))
      << env.vossaLog();
  EXPECT_EQ(curl("'" + url("/scep/ra?operation=GetNextCACert") + "'").substr(0, 3), "400");

  ASSERT_TRUE(restartUntil("next CA certificate updated")) << env.vossaLog();
  ASSERT_EQ(curl("'" + url("/scep/ra?operation=GetNextCACert") + "'", "next.p7"), "200 application/x-x509-next-ca-cert");
  std::string certs = env.sh("openssl pkcs7 -inform DER -in next.p7 -print_certs | grep subject=");
  EXPECT_EQ(certs, "subject=CN = Next CA\n");
  // Its own next certificate waits for a grant at the next CA.
  ASSERT_TRUE(restartUntil("requesting rollover certificate!")) << env.vossaLog();
  std::string waiting = waitingTransaction(nextId);
  ASSERT_FALSE(waiting.empty()) << env.zcon({"19,5", "getall"}) << env.vossaLog();
  int rc = -1;
  out = env.zcon({"19,5", "1", "u32:STD_ID=" + waiting}, &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(restartUntil("certificate received")) << env.vossaLog();
  ASSERT_TRUE(vt::waitFor([&] {
    return curl("'" + url("/scep/ra?operation=GetCACaps") + "'") == "200 text/plain" &&
           vt::readText(env.file("body")).find("\nGetNextCACert") != std::string::npos;
  })) << vt::readText(env.file("body"));
  ASSERT_EQ(curl("'" + url("/scep/ra?operation=GetNextCACert") + "'", "next.p7"), "200 application/x-x509-next-ca-cert");
  env.sh("openssl pkcs7 -inform DER -in next.p7 -print_certs -out next-chain.pem && "
         "awk '/BEGIN/{n++} n {print > (\"n\" n \".pem\")}' next-chain.pem; for f in n1.pem n2.pem; do "
         "openssl x509 -in $f -noout -subject | grep -q ra.example && cp $f ra-next.pem; done");
  out = env.sh("openssl verify -CAfile next.pem ra-next.pem", &rc);
  EXPECT_EQ(rc, 0) << out;
}

// The RA between codec-made client messages and the Debian scepserver as
// the upstream CA.
TEST_F(ScepServer, RaForwardsRequestsToScepserver) {
  int rc = -1;
  std::string out, upstream;
  vt::Process up;
  startUpstream(up, upstream);
  if (HasFatalFailure()) return;
  std::string tpl = field(env.zcon({"19,1", "add", "str:STD_NAME=ratpl", "str:113=ra.example", "u32:123=0x5",
                                    "u32:103=2048"}),
                          "STD_ID u32");
  // The RA's own template must allow signing and key encipherment.
  std::string bad = field(env.zcon({"19,1", "add", "str:STD_NAME=signonly", "str:113=x", "u32:123=0x1"}), "STD_ID u32");
  EXPECT_NE(env.zcon({"19,11", "add", "str:40=/scep/ra", "str:43=" + upstream, "u32:22=" + bad}).find("key usage should"),
            std::string::npos);
  EXPECT_NE(env.zcon({"19,11", "add", "str:40=/scep/test", "str:43=" + upstream, "u32:22=" + tpl}).find("CA server is using the same path!"),
            std::string::npos);
  out = env.zcon({"19,11", "add", "str:40=/scep/ra", "str:43=" + upstream, "u32:22=" + tpl, "str:3=up-secret",
                  "u32:41=1"});
  std::string raId = field(out, "STD_ID u32");
  ASSERT_EQ(raId, "268435456") << out;

  // Once the RA holds its certificate it shows the CA and itself.
  ASSERT_TRUE(vt::waitFor(
      [&] { return curl("'" + url("/scep/ra?operation=GetCACert") + "'", "ra.p7") == "200 application/x-x509-ca-ra-cert"; },
      20000))
      << env.vossaLog();
  env.sh("openssl pkcs7 -inform DER -in ra.p7 -print_certs -out ra-chain.pem");
  std::string chain = vt::readText(env.file("ra-chain.pem"));
  EXPECT_NE(chain.find("Peer CA"), std::string::npos) << chain;
  EXPECT_NE(chain.find("CN = ra.example"), std::string::npos) << chain;
  // The RA's own certificate, issued by the upstream CA.
  env.sh("awk '/BEGIN/{n++} n {print > (\"c\" n \".pem\")}' ra-chain.pem; for f in c1.pem c2.pem; do "
         "openssl x509 -in $f -noout -subject | grep -q ra.example && cp $f ra.pem; done");
  out = env.sh("openssl verify -CAfile depot/ca.pem ra.pem", &rc);
  EXPECT_EQ(rc, 0) << out;
  // The RA's entry shows the parameters of the certificate it holds.
  auto hexOnly = [](std::string v) {
    std::string o;
    for (char ch : v)
      if (isxdigit(static_cast<unsigned char>(ch))) o += char(tolower(ch));
    return o;
  };
  out = env.zcon({"19,11", "getobj", "u32:STD_ID=" + raId});
  EXPECT_EQ(field(out, "0x71 str"), "\"ra.example\"") << out;
  EXPECT_EQ(hexOnly(field(out, "0x8c str")),
            hexOnly(env.sh("openssl x509 -in ra.pem -noout -fingerprint -sha256 | cut -d= -f2")))
      << out;
  // Without a next upstream CA there is nothing to roll over to.
  EXPECT_EQ(curl("'" + url("/scep/ra?operation=GetNextCACert") + "'").substr(0, 3), "400");
  EXPECT_EQ(curl("'" + url("/scep/ra?operation=GetCACaps") + "'"), "200 text/plain");
  std::string caps = vt::readText(env.file("body"));
  EXPECT_NE(caps.find("POSTPKIOperation"), std::string::npos) << caps;
  EXPECT_EQ(caps.find("SCEPStandard"), std::string::npos) << caps;

  // A client's request: pending at once, forwarded, then handed out.
  Client c;
  makeClient(c, "rac", "O = Ombrelix Test\nCN = behind-ra", "-addext subjectAltName=DNS:behind.example", "up-secret");
  PkiMessage first;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-ra", true, first, "/scep/ra", "ra.pem", "depot/ca.pem");
  EXPECT_EQ(first.status, vossa::SCEP_PENDING);
  EXPECT_NE(env.vossaLog().find("RA request tid-ra subject: O=Ombrelix Test,CN=behind-ra alt names: DNS:behind.example"),
            std::string::npos)
      << env.vossaLog();
  PkiMessage again;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-ra", true, again, "/scep/ra", "ra.pem", "depot/ca.pem");
  ASSERT_TRUE(vt::waitFor([&] { return env.zcon({"19,5", "getall"}).find("0x2 u32 = 12") != std::string::npos; },
                          15000))
      << env.zcon({"19,5", "getall"}) << env.vossaLog();
  out = env.zcon({"19,5", "getall"});
  EXPECT_EQ(out.find("STD_ID u32"), out.rfind("STD_ID u32")) << out;  // one transaction only
  EXPECT_EQ(field(out, "0x9 bool"), "true") << out;
  EXPECT_NE(env.zcon({"19,5", "1", "u32:STD_ID=" + field(out, "STD_ID u32")}).find("RA transactions are read-only!"),
            std::string::npos);
  PkiMessage poll;
  exchange(c, vossa::SCEP_GET_CERT_INITIAL, "tid-ra", false, poll, "/scep/ra", "ra.pem", "depot/ca.pem");
  ASSERT_EQ(poll.status, vossa::SCEP_SUCCESS);
  saveIssued(poll, "behind.pem");
  out = env.sh("openssl verify -CAfile depot/ca.pem behind.pem", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(env.sh("openssl x509 -in behind.pem -noout -pubkey"), env.sh("openssl pkey -in rac.key -pubout"));
  // Sending the request again also brings the certificate.
  PkiMessage resent;
  exchange(c, vossa::SCEP_PKCS_REQ, "tid-ra", true, resent, "/scep/ra", "ra.pem", "depot/ca.pem");
  EXPECT_EQ(resent.status, vossa::SCEP_SUCCESS);

  // A request the upstream CA refuses fails its transaction; the poll says so.
  Client w;
  makeClient(w, "raw", "CN = refused", "", "wrong");
  PkiMessage wr;
  exchange(w, vossa::SCEP_PKCS_REQ, "tid-wrong", true, wr, "/scep/ra", "ra.pem", "depot/ca.pem");
  EXPECT_EQ(wr.status, vossa::SCEP_PENDING);
  ASSERT_TRUE(vt::waitFor([&] { return env.zcon({"19,5", "getall"}).find("0x2 u32 = 11") != std::string::npos; },
                          15000));
  PkiMessage wp;
  exchange(w, vossa::SCEP_GET_CERT_INITIAL, "tid-wrong", true, wp, "/scep/ra", "ra.pem", "depot/ca.pem");
  EXPECT_EQ(wp.status, vossa::SCEP_FAILURE);
  EXPECT_EQ(wp.failInfo, vossa::SCEP_BAD_CERT_ID);

  // A new template for the RA: it enrols again, for the new parameters (with
  // a new challenge: the first was used up).
  std::string tpl2 = field(env.zcon({"19,1", "add", "str:STD_NAME=ratpl2", "str:113=ra2.example", "u32:123=0x5",
                                     "u32:103=2048"}),
                           "STD_ID u32");
  out = env.zcon({"19,11", "setobj", "u32:STD_ID=" + raId, "u32:22=" + tpl2, "str:3=up-secret"}, &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(vt::waitFor(
      [&] {
        return curl("'" + url("/scep/ra?operation=GetCACert") + "'", "ra2.p7") == "200 application/x-x509-ca-ra-cert" &&
               env.sh("openssl pkcs7 -inform DER -in ra2.p7 -print_certs").find("CN = ra2.example") != std::string::npos;
      },
      20000))
      << env.vossaLog();
  out = env.zcon({"19,11", "getobj", "u32:STD_ID=" + raId});
  EXPECT_EQ(field(out, "0x71 str"), "\"ra2.example\"") << out;
  // A template that cannot sign is refused and changes nothing.
  out = env.zcon({"19,11", "setobj", "u32:STD_ID=" + raId, "u32:22=" + bad});
  EXPECT_NE(out.find("key usage should"), std::string::npos) << out;
  EXPECT_EQ(field(env.zcon({"19,11", "getobj", "u32:STD_ID=" + raId}), "0x16 u32"), tpl2);
  up.stop();
}

// The Debian scepclient enrols through our RA from the Debian scepserver.
// The RA answers the first request pending and scepclient has no option
// for its 30 s retry, so this test takes a little over 30 s.
TEST_F(ScepServer, ScepclientEnrolsThroughTheRa) {
  std::string upstream;
  vt::Process up;
  startUpstream(up, upstream);
  if (HasFatalFailure()) return;
  std::string tpl = field(env.zcon({"19,1", "add", "str:STD_NAME=ratpl", "str:113=ra.example", "u32:123=0x5",
                                    "u32:103=2048"}),
                          "STD_ID u32");
  std::string out = env.zcon({"19,11", "add", "str:40=/scep/ra", "str:43=" + upstream, "u32:22=" + tpl,
                              "str:3=up-secret", "u32:41=1"});
  ASSERT_FALSE(field(out, "STD_ID u32").empty()) << out;
  ASSERT_TRUE(vt::waitFor(
      [&] { return curl("'" + url("/scep/ra?operation=GetCACert") + "'", "ra.p7") == "200 application/x-x509-ca-ra-cert"; },
      20000))
      << env.vossaLog();
  // scepclient encrypts to the certificates its fingerprint option selects
  // (all of them without it, and our codec reads the first recipient only):
  // it is given the RA's, as for an RA in front of a Windows CA.
  std::string raFp = env.sh(
      "openssl pkcs7 -inform DER -in ra.p7 -print_certs -out ra-chain.pem && "
      "awk '/BEGIN/{n++} n {print > (\"c\" n \".pem\")}' ra-chain.pem && for f in c*.pem; do "
      "openssl x509 -in $f -noout -subject | grep -q ra.example && "
      "openssl x509 -in $f -noout -fingerprint -sha256 | cut -d= -f2 | tr -d ':\\n' | tr A-F a-f; done");
  ASSERT_EQ(raFp.size(), 64u) << raFp;
  vt::Process client;
  std::string log = env.file("scepclient.log");
  client.start({"/usr/bin/scepclient", "-server-url", url("/scep/ra"), "-challenge", "up-secret", "-private-key",
                env.file("dev.key"), "-certificate", env.file("dev.pem"), "-cn", "behind-ra", "-keySize", "2048",
                "-ca-fingerprint", raFp},
               {}, log);
  ASSERT_TRUE(vt::waitFor([&] { return !client.running(); }, 45000)) << vt::readText(log) << env.vossaLog();
  EXPECT_TRUE(WIFEXITED(client.status()) && WEXITSTATUS(client.status()) == 0) << vt::readText(log) << env.vossaLog();
  int rc = -1;
  out = env.sh("openssl verify -CAfile depot/ca.pem dev.pem", &rc);
  EXPECT_EQ(rc, 0) << out << vt::readText(log);
  EXPECT_NE(env.sh("openssl x509 -in dev.pem -noout -subject").find("CN = behind-ra"), std::string::npos);
  EXPECT_EQ(env.sh("openssl x509 -in dev.pem -noout -pubkey"), env.sh("openssl pkey -in dev.key -pubout"));
  up.stop();
}

}  // namespace
