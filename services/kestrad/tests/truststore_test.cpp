// Trust store: loading a directory of certificates and CRLs, lookups, and
// validation results against chains made with the openssl command.
#include <gtest/gtest.h>

#include "platform/qcrypt/pem.h"
#include "platform/qmsg/util.h"
#include "services/kestrad/include/qtls/tls.h"
#include "services/kestrad/tests/kestrad_env.h"
#include "services/kestrad/truststore.h"

namespace {

// Builds small directories of certificates and CRLs with shell commands, loads them into a trust
// store and checks what lookups and chain validation make of them. For validation the store hangs
// off a TlsConfig; the result of validatePeerChain is an integer that two further functions turn
// into an error code and an alert. The last test loads anchors from PEM text in memory and lets
// the store extend a chain. The tests that need a directory use separate ones, so files left by
// one do not change the counts of another.
class TrustStoreTest : public kt::CertsTest {
 protected:
  qcrypt::RefPtr<qcrypt::X509Certificate> cert(const char* name) {
    return qcrypt::readCertFromFile(string(certs().path(name).c_str()));
  }
};

TEST_F(TrustStoreTest, DirectoryGivesItsCertificatesAndCrlsAndSkipsTheRest) {
  std::string dir = certs().path("store");
  // The file names have a plain "a" as their stem, so loading must not depend on the stem being a
  // subject hash. notes.txt has to be passed over without failing the load.
  ASSERT_TRUE(kt::sh("mkdir -p " + dir + " && cp " + certs().path("ca.pem") + " " + dir + "/a.0 && cp " +
                     certs().path("ca.crl") + " " + dir + "/a.r0 && echo hello > " + dir + "/notes.txt"));
  qtls::TrustStore st;
  ASSERT_TRUE(qtls::loadTrustStore(st, string(dir.c_str())));
  EXPECT_EQ(1u, st.certificates().size());
  EXPECT_EQ(1u, st.crls().size());
  qcrypt::RefPtr<qcrypt::X509Certificate> leaf = cert("srv.pem");
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(st.findIssuer(leaf->issuer(), leaf->authorityKeyId()));
  EXPECT_TRUE(st.findCrl(*leaf));
  // An issuer key id that no certificate has finds nothing.
  vector<unsigned char> other;
  // The issuer name still matches here, so this shows that the name alone is not enough once a key
  // id is given.
  other.push_back(1);
  EXPECT_FALSE(st.findIssuer(leaf->issuer(), other));

  qtls::TrustStore untouched;
  EXPECT_FALSE(qtls::loadTrustStore(untouched, "/no/such/directory"));
  EXPECT_TRUE(untouched.certificates().empty());
}

TEST_F(TrustStoreTest, ValidationResultsMapToCodesAndAlerts) {
  std::string dir = certs().path("store2");
  ASSERT_TRUE(kt::sh("mkdir -p " + dir + " && cp " + certs().path("ca.pem") + " " + dir + "/a.0 && cp " +
                     certs().path("ca.crl") + " " + dir + "/a.r0"));
  qtls::TlsConfig conf;
  conf.trustStore.reset(new qtls::TrustStore);
  ASSERT_TRUE(qtls::loadTrustStore(*conf.trustStore, string(dir.c_str())));
  struct Case {
    const char* leaf;
    const char* name;
    bool crl;
    uint32_t code;
    uint8_t alert;
  } cases[] = {
      {"srv.pem", "localhost", true, 0, 0},
      {"srv.pem", "localhost", false, 0, 0},
      {"srv.pem", "elsewhere", false, qtls::TLS_ERR_HOSTNAME, qtls::ALERT_BAD_CERTIFICATE},
      {"old.pem", "localhost", false, qtls::TLS_ERR_CERT_EXPIRED, qtls::ALERT_CERTIFICATE_EXPIRED},
      {"rev.pem", "localhost", true, qtls::TLS_ERR_REVOKED, qtls::ALERT_CERTIFICATE_REVOKED},
      {"rev.pem", "localhost", false, 0, 0},
      {"ca.pem", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    // One conf serves all rows, so the flag is set afresh for each. rev.pem shows its effect:
    // revoked with the check on, accepted with it off.
    conf.checkCrl = c.crl;
    qcrypt::CertificateList chain;
    chain.push_back(cert(c.leaf));
    ASSERT_TRUE(chain[0]) << c.leaf;
    string text;
    int r = qtls::validatePeerChain(conf, chain, c.name, IPAddr6(), "", &text);
    EXPECT_EQ(c.code, qtls::validationErrorCode(r)) << c.leaf << " " << c.name << ": " << text.c_str();
    // The alert has a meaning just for failures; the zeros in the passing rows are not compared.
    if (c.code) {
      EXPECT_EQ(c.alert, qtls::validationAlert(r)) << c.leaf;
    }
  }
  // Without the CA in the store nothing is trusted; an empty list is its own fault.
  qtls::TlsConfig bare;
  bare.trustStore.reset(new qtls::TrustStore);
  qcrypt::CertificateList chain;
  chain.push_back(cert("srv.pem"));
  int r = qtls::validatePeerChain(bare, chain, "localhost", IPAddr6(), "", nullptr);
  EXPECT_EQ(qtls::TLS_ERR_NO_TRUSTED_CA, qtls::validationErrorCode(r));
  EXPECT_EQ(qtls::ALERT_UNKNOWN_CA, qtls::validationAlert(r));
  // The empty chain is reported as such even though this store has no anchors either.
  r = qtls::validatePeerChain(bare, qcrypt::CertificateList(), "", IPAddr6(), "", nullptr);
  EXPECT_EQ(qtls::TLS_ERR_EMPTY_CHAIN, qtls::validationErrorCode(r));
  EXPECT_EQ(qtls::ALERT_CERTIFICATE_UNKNOWN, qtls::validationAlert(r));
}

TEST_F(TrustStoreTest, PemAnchorsAndChainCompletion) {
  qtls::TrustStore st;
  vector<unsigned char> pem = zl::readFile(certs().path("ca.pem").c_str());
  // The length is passed along because the bytes read from the file carry no promised terminator.
  EXPECT_TRUE(qtls::loadTrustStorePem(st, string(reinterpret_cast<const char*>(pem.data()), pem.size())));
  EXPECT_FALSE(qtls::loadTrustStorePem(st, "no certificate here"));
  qcrypt::CertificateList chain;
  chain.push_back(cert("srv.pem"));
  qtls::completeChain(st, chain);
  // The leaf stays first and its issuer from the store is appended, so one certificate becomes
  // two. The check is fatal because chain[1] is read next.
  ASSERT_EQ(2u, chain.size());
  EXPECT_TRUE(chain[1]->isCA());
}

}  // namespace
