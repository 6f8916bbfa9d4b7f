// The engine against real TLS stacks over loopback TCP: openssl s_server /
// s_client and gnutls-serv / gnutls-cli, as client and as server, across
// versions, key types, key exchanges, record ciphers, client-certificate
// modes and chain validation failures. Certificates are made with the
// openssl command when the program starts.
#include <gtest/gtest.h>

#include "platform/qcrypt/pem.h"
#include "services/kestrad/tests/interop_util.h"

using namespace qtls;
using namespace qtls_test;

namespace {

// Chooses the peer's command line and cipher syntax. It also decides whether the peer's output is
// searched for an alert, which happens for OPENSSL only.
enum Peer { OPENSSL, GNUTLS };

// One row of the matrix. The strings are never null: an empty string means "none", and the code
// tests it with *c.clientCert or empty().
struct Case {
  // Also becomes the last part of the gtest test name, so it has to be unique and made of letters,
  // digits and underscores.
  const char* name;
  Peer peer;
  bool engineServer;
  // Pins the peer only; engineConfig is given no version. Any string other than "1.0" or "1.1" is
  // treated as TLS 1.2.
  const char* version;        // "1.0", "1.1", "1.2"
  const char* engineCiphers;  // engine cipher list
  // For GnuTLS this must name both a key exchange and a cipher, because kGnuBase enables neither.
  const char* peerCiphers;    // openssl -cipher, or the gnutls priority string
  // The name selects name.pem and name.key in the TestPki directory. Rows that run gnutls-serv
  // need one, since that command line passes the certificate files unconditionally.
  const char* serverCert;     // server certificate ("" = none: anonymous)
  // Any nonzero mode also loads the test CA as the engine's trust store. In the server rows, mode
  // 1 rejects a missing, untrusted or expired client certificate, while mode 2 accepts a missing
  // or untrusted one. In the client rows, mode 0 accepts an untrusted server.
  uint32_t verifyMode;        // engine's mode
  // In engine-as-client rows a name here also makes the peer server demand a certificate.
  const char* clientCert;     // client certificate ("" = none)
  uint32_t expectError;       // 0 = the handshake and data exchange succeed
  // Failure rows leave this empty, because they return before the suite is compared.
  const char* expectSuite;    // cipherSuiteName on success
};

// The alert the engine sends for an expected error, as the peer reports it.
int alertFor(uint32_t error) {
  // These are TLS alert descriptions: 48 unknown_ca, 42 bad_certificate, 45 certificate_expired,
  // 46 certificate_unknown and 40 handshake_failure.
  switch (error) {
    case TLS_ERR_NO_TRUSTED_CA: return 48;
    case TLS_ERR_HOSTNAME: return 42;
    case TLS_ERR_CERT_EXPIRED: return 45;
    case TLS_ERR_EMPTY_CHAIN: return 46;
    case TLS_ERR_NO_COMMON_CIPHERS: return 40;
  }
  // Zero means no alert is known for the error, and expectPeerSawAlert then checks nothing. A new
  // expected error needs a case above to have its alert checked.
  return 0;
}

// Validation failures carry the validator's own text, which the relay shows.
bool isValidationError(uint32_t error) {
  // Depends on the validation codes being numbered between these two constants. A code outside the
  // range has its error string compared with errorCodeText instead.
  return error >= TLS_ERR_HOSTNAME && error <= TLS_ERR_NAME_CONSTRAINT;
}

// The peer printed the alert: OpenSSL "SSL alert number N", GnuTLS the
// alert's name after "A TLS fatal alert".
void expectPeerSawAlert(const Case& c, PeerProcess& peer) {
  int alert = alertFor(c.expectError);
  // GnuTLS rows and errors without a mapped alert leave here; for them only the engine's own error
  // state is tested.
  if (!alert || c.peer != OPENSSL) return;
  std::string want = "alert number " + std::to_string(alert);
  // The peer writes its log from another process, so the alert may show up after the engine has
  // already failed. The log is read again every 10 ms for up to 3 seconds.
  long long until = nowMs() + 3000;
  while (peer.output().find(want) == std::string::npos && nowMs() < until) usleep(10000);
  EXPECT_NE(std::string::npos, peer.output().find(want)) << peer.output();
}

// NONE clears the GnuTLS defaults, so the only protocol version, key exchange and bulk cipher
// enabled are the ones the row adds. MACs, groups and signature algorithms stay open so that they
// do not limit the negotiation.
const char* kGnuBase = "NONE:+CTYPE-X509:+COMP-NULL:+SIGN-ALL:+GROUP-ALL:+MAC-ALL";

// For c_gnu_tls10_dhe this yields the base followed by
// :+VERS-TLS1.0:+DHE-RSA:+AES-256-CBC:%UNSAFE_RENEGOTIATION.
std::string gnuPriority(const Case& c) {
  std::string v = std::string(c.version) == "1.0" ? "+VERS-TLS1.0" : std::string(c.version) == "1.1" ? "+VERS-TLS1.1" : "+VERS-TLS1.2";
  // The last keyword lets GnuTLS complete a handshake with a peer that does not offer the safe
  // renegotiation extension.
  return std::string(kGnuBase) + ":" + v + ":" + c.peerCiphers + ":%UNSAFE_RENEGOTIATION";
}

// Each of these flags restricts OpenSSL to that single version, so a successful handshake cannot
// have used a newer one.
std::string opensslVersionFlag(const Case& c) {
  std::string v = c.version;
  return v == "1.0" ? "-tls1" : v == "1.1" ? "-tls1_1" : "-tls1_2";
}

// Old versions, SHA-1 signatures, 3DES and anonymous suites need security
// level 0 on the OpenSSL side.
std::string opensslCiphers(const Case& c) { return std::string(c.peerCiphers) + ":@SECLEVEL=0"; }

// Names starting with c_ run the engine as client and those with s_ as server, matching
// engineServer. With a broad engine list the peer's narrow offer steers the result. For example,
// s_ossl_tls10_gcm_refused offers a GCM suite first, but GCM suites exist only from TLS 1.2, so at
// 1.0 the engine has to pick ECDHE-RSA-AES128-SHA. In s_ossl_no_common_cipher the two lists share
// nothing, which gives TLS_ERR_NO_COMMON_CIPHERS.
const Case kCases[] = {
    // ---- engine as client, openssl s_server
    {"c_ossl_ecdhe_rsa_gcm", OPENSSL, false, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", 0, "", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"c_ossl_ecdhe_rsa_sha384", OPENSSL, false, "1.2", "ECDHE-RSA-AES256-SHA384", "ECDHE-RSA-AES256-SHA384", "rsa", 1, "",
     0, "ECDHE-RSA-AES256-SHA384"},
    {"c_ossl_ecdhe_p256_gcm", OPENSSL, false, "1.2", "DEFAULT", "ECDHE-ECDSA-AES128-GCM-SHA256", "p256", 1, "", 0,
     "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"c_ossl_ecdhe_p384_gcm384", OPENSSL, false, "1.2", "DEFAULT", "ECDHE-ECDSA-AES256-GCM-SHA384", "p384", 1, "", 0,
     "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"c_ossl_ed25519", OPENSSL, false, "1.2", "DEFAULT", "ECDHE-ECDSA-AES128-SHA256", "ed25519", 1, "", 0,
     "ECDHE-ECDSA-AES128-SHA256"},
    {"c_ossl_dhe_gcm384", OPENSSL, false, "1.2", "DHE-RSA-AES256-GCM-SHA384", "DHE-RSA-AES256-GCM-SHA384", "rsa", 0, "", 0,
     "DHE-RSA-AES256-GCM-SHA384"},
    {"c_ossl_rsa_gcm384", OPENSSL, false, "1.2", "DEFAULT", "AES256-GCM-SHA384", "rsa", 0, "", 0, "AES256-GCM-SHA384"},
    {"c_ossl_tls11_ecdhe_rsa", OPENSSL, false, "1.1", "DEFAULT", "ECDHE-RSA-AES256-SHA", "rsa", 1, "", 0,
     "ECDHE-RSA-AES256-SHA"},
    {"c_ossl_tls10_dhe", OPENSSL, false, "1.0", "DEFAULT", "DHE-RSA-AES128-SHA", "rsa", 0, "", 0, "DHE-RSA-AES128-SHA"},
    {"c_ossl_tls10_ecdsa", OPENSSL, false, "1.0", "DEFAULT", "ECDHE-ECDSA-AES128-SHA", "p256", 0, "", 0,
     "ECDHE-ECDSA-AES128-SHA"},
    {"c_ossl_adh", OPENSSL, false, "1.2", "ADH", "ADH-AES256-SHA256", "", 0, "", 0, "ADH-AES256-SHA256"},
    {"c_ossl_aecdh", OPENSSL, false, "1.2", "AECDH", "AECDH-AES128-SHA", "", 0, "", 0, "AECDH-AES128-SHA"},
    {"c_ossl_client_cert", OPENSSL, false, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", 1, "client", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"c_ossl_client_cert_p256_tls10", OPENSSL, false, "1.0", "DEFAULT", "ECDHE-RSA-AES128-SHA", "rsa", 1, "p256", 0,
     "ECDHE-RSA-AES128-SHA"},
    {"c_ossl_untrusted", OPENSSL, false, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "untrusted", 1, "",
     TLS_ERR_NO_TRUSTED_CA, ""},
    {"c_ossl_wrong_name", OPENSSL, false, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "wrongname", 1, "",
     TLS_ERR_HOSTNAME, ""},
    {"c_ossl_expired", OPENSSL, false, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "expired", 1, "",
     TLS_ERR_CERT_EXPIRED, ""},
    {"c_ossl_untrusted_unchecked", OPENSSL, false, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "untrusted", 0, "", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},

    // ---- engine as server, openssl s_client
    {"s_ossl_ecdhe_rsa_gcm", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", 0, "", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"s_ossl_ecdhe_rsa_gcm384", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-RSA-AES256-GCM-SHA384", "rsa", 0, "", 0,
     "ECDHE-RSA-AES256-GCM-SHA384"},
    {"s_ossl_ecdhe_p256_gcm", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-ECDSA-AES128-GCM-SHA256", "p256", 0, "", 0,
     "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"s_ossl_ecdhe_p384_cbc384", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-ECDSA-AES256-GCM-SHA384", "p384", 0, "", 0,
     "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"s_ossl_ed25519", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-ECDSA-AES128-GCM-SHA256", "ed25519", 0, "", 0,
     "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"s_ossl_dhe_gcm", OPENSSL, true, "1.2", "DEFAULT", "DHE-RSA-AES128-GCM-SHA256", "rsa", 0, "", 0,
     "DHE-RSA-AES128-GCM-SHA256"},
    {"s_ossl_rsa_sha256", OPENSSL, true, "1.2", "DEFAULT", "AES128-SHA256", "rsa", 0, "", 0, "AES128-SHA256"},
    {"s_ossl_tls11_rsa", OPENSSL, true, "1.1", "DEFAULT", "AES256-SHA", "rsa", 0, "", 0, "AES256-SHA"},
    {"s_ossl_tls10_ecdhe_rsa", OPENSSL, true, "1.0", "DEFAULT", "ECDHE-RSA-AES128-SHA", "rsa", 0, "", 0,
     "ECDHE-RSA-AES128-SHA"},
    {"s_ossl_tls10_dhe", OPENSSL, true, "1.0", "DEFAULT", "DHE-RSA-AES256-SHA", "rsa", 0, "", 0, "DHE-RSA-AES256-SHA"},
    {"s_ossl_tls10_gcm_refused", OPENSSL, true, "1.0", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA",
     "rsa", 0, "", 0, "ECDHE-RSA-AES128-SHA"},
    {"s_ossl_adh", OPENSSL, true, "1.2", "ADH", "ADH-AES128-SHA", "", 0, "", 0, "ADH-AES128-SHA"},
    {"s_ossl_aecdh", OPENSSL, true, "1.2", "AECDH:ADH", "AECDH-AES128-SHA", "", 0, "", 0, "AECDH-AES128-SHA"},
    {"s_ossl_mode1_cert", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", 1, "client", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"s_ossl_mode1_p256_cert_tls11", OPENSSL, true, "1.1", "DEFAULT", "ECDHE-RSA-AES128-SHA", "rsa", 1, "p256", 0,
     "ECDHE-RSA-AES128-SHA"},
    {"s_ossl_mode1_no_cert", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", 1, "",
     TLS_ERR_EMPTY_CHAIN, ""},
    {"s_ossl_mode1_untrusted", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", 1, "untrusted",
     TLS_ERR_NO_TRUSTED_CA, ""},
    {"s_ossl_mode1_expired", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", 1, "expired",
     TLS_ERR_CERT_EXPIRED, ""},
    {"s_ossl_mode2_no_cert", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", 2, "", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"s_ossl_mode2_untrusted", OPENSSL, true, "1.2", "DEFAULT", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", 2, "untrusted", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"s_ossl_no_common_cipher", OPENSSL, true, "1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "AES128-SHA", "rsa", 0, "",
     TLS_ERR_NO_COMMON_CIPHERS, ""},

    // ---- engine as client, gnutls-serv
    {"c_gnu_ecdhe_rsa_gcm", GNUTLS, false, "1.2", "DEFAULT", "+ECDHE-RSA:+AES-128-GCM", "rsa", 1, "", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"c_gnu_ecdhe_p256_cbc", GNUTLS, false, "1.2", "ECDHE-ECDSA-AES256-SHA", "+ECDHE-ECDSA:+AES-256-CBC", "p256", 1, "",
     0, "ECDHE-ECDSA-AES256-SHA"},
    {"c_gnu_ecdhe_p384_gcm384", GNUTLS, false, "1.2", "DEFAULT", "+ECDHE-ECDSA:+AES-256-GCM", "p384", 1, "", 0,
     "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"c_gnu_dhe_gcm", GNUTLS, false, "1.2", "DHE-RSA-AES128-GCM-SHA256", "+DHE-RSA:+AES-128-GCM", "rsa", 1, "", 0,
     "DHE-RSA-AES128-GCM-SHA256"},
    {"c_gnu_rsa_cbc_sha256", GNUTLS, false, "1.2", "AES128-SHA256", "+RSA:+AES-128-CBC:+SHA256", "rsa", 1, "", 0,
     "AES128-SHA256"},
    // This machine's OpenSSL has no 3DES suites at all; GnuTLS still has them.
    {"c_gnu_rsa_3des", GNUTLS, false, "1.2", "DES-CBC3-SHA", "+RSA:+3DES-CBC", "rsa", 1, "", 0, "DES-CBC3-SHA"},
    {"c_gnu_tls10_dhe", GNUTLS, false, "1.0", "DEFAULT", "+DHE-RSA:+AES-256-CBC", "rsa", 1, "", 0, "DHE-RSA-AES256-SHA"},
    {"c_gnu_tls11_ecdhe_rsa", GNUTLS, false, "1.1", "DEFAULT", "+ECDHE-RSA:+AES-128-CBC", "rsa", 1, "", 0,
     "ECDHE-RSA-AES128-SHA"},
    {"c_gnu_client_cert", GNUTLS, false, "1.2", "DEFAULT", "+ECDHE-RSA:+AES-128-GCM", "rsa", 1, "client", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},

    {"c_gnu_expired", GNUTLS, false, "1.2", "DEFAULT", "+ECDHE-RSA:+AES-128-GCM", "expired", 1, "", TLS_ERR_CERT_EXPIRED,
     ""},

    // ---- engine as server, gnutls-cli
    {"s_gnu_ecdhe_rsa_gcm", GNUTLS, true, "1.2", "DEFAULT", "+ECDHE-RSA:+AES-128-GCM", "rsa", 0, "", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"s_gnu_ecdhe_p256_gcm", GNUTLS, true, "1.2", "DEFAULT", "+ECDHE-ECDSA:+AES-128-GCM", "p256", 0, "", 0,
     "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"s_gnu_ecdhe_p384_cbc", GNUTLS, true, "1.2", "DEFAULT", "+ECDHE-ECDSA:+AES-256-CBC", "p384", 0, "", 0,
     "ECDHE-ECDSA-AES256-SHA"},
    {"s_gnu_dhe_cbc", GNUTLS, true, "1.2", "DEFAULT", "+DHE-RSA:+AES-256-CBC", "rsa", 0, "", 0, "DHE-RSA-AES256-SHA"},
    {"s_gnu_rsa_gcm384", GNUTLS, true, "1.2", "DEFAULT", "+RSA:+AES-256-GCM", "rsa", 0, "", 0, "AES256-GCM-SHA384"},
    {"s_gnu_rsa_3des_tls10", GNUTLS, true, "1.0", "DES-CBC3-SHA", "+RSA:+3DES-CBC", "rsa", 0, "", 0, "DES-CBC3-SHA"},
    {"s_gnu_tls11_ecdhe_rsa", GNUTLS, true, "1.1", "DEFAULT", "+ECDHE-RSA:+AES-128-CBC", "rsa", 0, "", 0,
     "ECDHE-RSA-AES128-SHA"},
    {"s_gnu_mode1_cert", GNUTLS, true, "1.2", "DEFAULT", "+ECDHE-RSA:+AES-128-GCM", "rsa", 1, "client", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"s_gnu_mode1_no_cert", GNUTLS, true, "1.2", "DEFAULT", "+ECDHE-RSA:+AES-128-GCM", "rsa", 1, "", TLS_ERR_EMPTY_CHAIN,
     ""},
    {"s_gnu_mode2_p256_cert", GNUTLS, true, "1.2", "DEFAULT", "+ECDHE-RSA:+AES-128-GCM", "rsa", 2, "p256", 0,
     "ECDHE-RSA-AES128-GCM-SHA256"},
};

// gtest finds this by argument-dependent lookup and prints the row's name; without it, it would
// dump the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state: the certificates live in the TestPki singleton, and each run creates its own
// sockets and peer process.
class Interop : public ::testing::TestWithParam<Case> {};

// Generous: the handshakes run under ASan on a machine busy with the whole
// suite, where a DHE or RSA key exchange alone can take seconds.
const int kWaitMs = 30000;

// The server command line of a peer for the engine-as-client cases.
std::vector<std::string> peerServerArgs(const Case& c, TestPki& pki, int port) {
  // The first element is the program name, which PeerProcess looks up on PATH through execvp.
  std::vector<std::string> argv;
  std::string certName = c.serverCert;
  if (c.peer == OPENSSL) {
    // With -naccept 1 the server exits after one connection. Probing the port by connecting would
    // use that connection up, so readiness has to be checked by other means, as listensOn does
    // through /proc.
    argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-www", "-naccept", "1",
            opensslVersionFlag(c), "-cipher", opensslCiphers(c)};
    // Without a certificate s_server can only agree on anonymous suites, which the ADH and AECDH
    // rows need.
    if (certName.empty())
      argv.push_back("-nocert");
    else
      argv.insert(argv.end(), {"-cert", pki.cert(certName), "-key", pki.key(certName)});
    // The capital -Verify makes the client certificate mandatory, unlike -verify, which merely
    // requests one.
    if (*c.clientCert) argv.insert(argv.end(), {"-Verify", "1", "-CAfile", pki.ca()});
  } else {
    // No listen address is given, so the server may listen on IPv4 and IPv6 alike. It also keeps
    // running after a connection, until the PeerProcess destructor kills it. The DH parameters are
    // passed in every row but matter only for DHE suites.
    argv = {"gnutls-serv", "--http", "--port", std::to_string(port), "--priority", gnuPriority(c),
            "--x509certfile", pki.cert(certName), "--x509keyfile", pki.key(certName), "--dhparams", pki.dhParams()};
    if (*c.clientCert) argv.insert(argv.end(), {"--require-client-cert", "--x509cafile", pki.ca()});
  }
  return argv;
}

// Engine as client: the server answers an HTTP request (s_server -www,
// gnutls-serv --http).
void runEngineClient(const Case& c) {
  TestPki& pki = TestPki::get();
  // The peer binds a port found free a moment before; a test running at the
  // same time may take it first, so the peer is started again on another
  // port until it is the one listening.
  std::unique_ptr<PeerProcess> peerp;
  int port = 0;
  // A failed attempt leaves peerp null, which keeps the loop going; a listening peer ends it. Five
  // attempts that each run into the deadline would take 150 seconds.
  for (int attempt = 0; attempt < 5 && !peerp; ++attempt) {
    port = freePort();
    peerp.reset(new PeerProcess(peerServerArgs(c, pki, port)));
    // The wait ends when the peer listens, when it exits (for instance because its bind failed),
    // or at the deadline.
    long long end = nowMs() + kWaitMs;
    while (!listensOn(peerp->pid(), port) && !peerp->exited() && nowMs() < end) usleep(10000);
    // Resetting the pointer kills the peer's process group and removes its log, so nothing is left
    // over from this attempt.
    if (!listensOn(peerp->pid(), port)) peerp.reset();
  }
  ASSERT_TRUE(peerp) << "peer did not start";
  PeerProcess& peer = *peerp;
  int fd = connectLoopback(port, kWaitMs);
  ASSERT_GE(fd, 0) << "peer did not start: " << peer.output();

  // The last argument loads the test CA only when the row verifies. A null result means that the
  // cipher list did not parse or that a certificate, key or CA file could not be read.
  std::shared_ptr<TlsConfig> conf = engineConfig(c.engineCiphers, c.clientCert, c.verifyMode, c.verifyMode != 0);
  ASSERT_TRUE(conf);
  // Takes ownership of fd. The callbacks handed to the connection capture this object's address,
  // so it must stay in place and outlive the connection; its destructor drops the connection
  // first.
  EngineEnd end(fd);
  PeerCheck check;
  // The name the server certificate is checked against; the "wrongname" leaf fails on it with
  // TLS_ERR_HOSTNAME.
  check.name = "localhost";
  end.conn.reset(new TlsClientConnection(conf, "localhost", check, end.output(), end.dataSink()));
  TlsConnection& conn = *end.conn;
  // The return value is ignored because pump also stops on a closed connection, end of stream or
  // timeout. The checks below read the connection's state to tell these apart.
  end.pump([&] { return conn.established; }, kWaitMs);
  if (c.expectError) {
    EXPECT_FALSE(conn.established);
    EXPECT_EQ(c.expectError, conn.errorCode) << conn.errorString().c_str();
    if (isValidationError(c.expectError)) {
      // The validator's wording is not fixed here, so the text only has to be present.
      EXPECT_FALSE(conn.errorText.empty());
    } else {
      EXPECT_STREQ(errorCodeText(c.expectError), conn.errorString().c_str());
    }
    expectPeerSawAlert(c, peer);
    return;
  }
  ASSERT_TRUE(conn.established) << "error " << conn.errorCode << " " << conn.errorString().c_str() << "\n"
                                << peer.output();
  EXPECT_STREQ(c.expectSuite, cipherSuiteName(conn.suite).c_str());
  const char* req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(conn.sendData(reinterpret_cast<const uint8_t*>(req), strlen(req)));
  // The page can arrive in several pieces, so the closing tag marks its end. Both spellings are
  // accepted.
  end.pump([&] { return end.data.find("</HTML>") != std::string::npos || end.data.find("</html>") != std::string::npos; },
           kWaitMs);
  EXPECT_NE(std::string::npos, end.data.find("200")) << end.data;
}

// Engine as server: the client sends a line from its standard input, the
// engine answers, then closes the connection and the client prints what it
// got.
void runEngineServer(const Case& c) {
  TestPki& pki = TestPki::get();
  int port = 0;
  // Listening starts before the client is launched, and port is filled in with the number the
  // kernel chose. The port is never released in between, so no retry loop is needed as in
  // runEngineClient.
  int listener = listenLoopback(port);
  ASSERT_GE(listener, 0);
  std::vector<std::string> argv;
  if (c.peer == OPENSSL) {
    // No CA is given: s_client reports a verification problem but carries on by default, so the
    // server certificate does not decide the outcome.
    argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), opensslVersionFlag(c), "-cipher",
            opensslCiphers(c)};
    if (*c.clientCert) argv.insert(argv.end(), {"-cert", pki.cert(c.clientCert), "-key", pki.key(c.clientCert)});
  } else {
    argv = {"gnutls-cli", "--no-ca-verification", "--port", std::to_string(port), "--priority", gnuPriority(c),
            "127.0.0.1"};
    if (*c.clientCert)
      argv.insert(argv.end(), {"--x509certfile", pki.cert(c.clientCert), "--x509keyfile", pki.key(c.clientCert)});
  }
  PeerProcess peer(argv);
  int fd = acceptWithin(listener, kWaitMs);
  // Closed before the assertion so that a failed accept does not leak it. An accepted connection
  // is not affected.
  close(listener);
  ASSERT_GE(fd, 0) << "client did not connect: " << peer.output();

  std::shared_ptr<TlsConfig> conf = engineConfig(c.engineCiphers, c.serverCert, c.verifyMode, c.verifyMode != 0);
  ASSERT_TRUE(conf);
  EngineEnd end(fd);
  end.conn.reset(new TlsServerConnection(conf, PeerCheck(), end.output(), end.dataSink()));
  TlsConnection& conn = *end.conn;
  // The text waits in the stdin pipe until the client has finished its handshake and forwards it.
  // It must not start with Q or R, which s_client takes as commands at the start of a line.
  peer.write("PING-FROM-PEER\n");
  // Waiting for the data rather than for established lets one pump cover both the handshake and
  // the first application record. In failure rows it ends when the connection closes, the socket
  // ends or the time runs out.
  end.pump([&] { return end.data.find("PING-FROM-PEER") != std::string::npos; }, kWaitMs);
  if (c.expectError) {
    EXPECT_FALSE(conn.established);
    EXPECT_EQ(c.expectError, conn.errorCode) << conn.errorString().c_str();
    if (isValidationError(c.expectError)) {
      EXPECT_FALSE(conn.errorText.empty());
    } else {
      EXPECT_STREQ(errorCodeText(c.expectError), conn.errorString().c_str());
    }
    expectPeerSawAlert(c, peer);
    return;
  }
  ASSERT_TRUE(conn.established) << "error " << conn.errorCode << " " << conn.errorString().c_str() << "\n"
                                << peer.output();
  EXPECT_STREQ(c.expectSuite, cipherSuiteName(conn.suite).c_str());
  // An established connection does not prove that data arrived, since the pump may have timed out
  // after the handshake.
  ASSERT_NE(std::string::npos, end.data.find("PING-FROM-PEER"));
  const char* reply = "PONG-FROM-ENGINE\n";
  ASSERT_TRUE(conn.sendData(reinterpret_cast<const uint8_t*>(reply), strlen(reply)));
  if (*c.clientCert) {
    // This also holds for s_ossl_mode2_untrusted: the engine must keep the client's certificates
    // even where it accepts them without trust.
    EXPECT_FALSE(peerCertificates(conn).empty());
  }
  // Give the client time to print the reply, then end the connection.
  long long until = nowMs() + kWaitMs;
  while (peer.output().find("PONG-FROM-ENGINE") == std::string::npos && nowMs() < until) usleep(10000);
  // Standard input stays open until here because end of input makes s_client quit, possibly before
  // it prints the reply.
  end.closeSocket();
  peer.closeStdin();
  // The result does not matter: a client still running after 2 seconds is killed by the
  // destructor, and its log can be read either way.
  peer.wait(2000);
  EXPECT_NE(std::string::npos, peer.output().find("PONG-FROM-ENGINE")) << peer.output();
}

TEST_P(Interop, Handshake) {
  // The first get() makes the certificates or reuses a recent set, and may block on a file lock
  // while another test process makes them.
  ASSERT_TRUE(TestPki::get().ok()) << "making the test certificates failed in " << TestPki::get().dir();
  const Case& c = GetParam();
  // A fatal assertion inside either helper returns only from that helper, so nothing that relies
  // on its success may follow this call.
  if (c.engineServer)
    runEngineServer(c);
  else
    runEngineClient(c);
}

// Gives names such as Matrix/Interop.Handshake/c_ossl_adh, so a single row can be picked with a
// gtest filter.
INSTANTIATE_TEST_SUITE_P(Matrix, Interop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
