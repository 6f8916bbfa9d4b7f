// Path building and validation against the test CA: every result code the
// validator gives for certificates the openssl command made.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "platform/qcrypt/certstore.h"
#include "platform/qcrypt/pem.h"
#include "platform/qcrypt/tests/test_ca.h"

using namespace qcrypt;
using qcrypt_test::testCa;

namespace {

// The store as the TLS trust store keeps it: first match by name and key id;
// CRLs by issuer name and authority key id.
class ListStore : public CertificateStore {
 public:
  // An empty key id matches on the name alone. Otherwise both must agree, and the first match in
  // the order of certs wins, so the order of push_back matters when two certificates share a name.
  RefPtr<X509Certificate> findIssuer(const DistinguishedName& name, const vector<unsigned char>& keyId) override {
    ++lookups;
    for (const RefPtr<X509Certificate>& c : certs)
      if (c->subject() == name && (keyId.empty() || qcrypt_test::hex(keyId) == qcrypt_test::hex(c->subjectKeyId())))
        return c;
    return RefPtr<X509Certificate>();
  }
  // Goes by issuer name and key id only; signature and dates are left to the validator. That is
  // how a CRL with a bad signature or a past next update still reaches x509ValidatePath in
  // CrlMissingOrStale.
  RefPtr<X509Crl> findCrl(const X509Certificate& cert) override {
    for (const RefPtr<X509Crl>& c : crls)
      if (c->issuer() == cert.issuer() &&
          (cert.authorityKeyId().empty() ||
           qcrypt_test::hex(cert.authorityKeyId()) == qcrypt_test::hex(c->authorityKeyId())))
        return c;
    return RefPtr<X509Crl>();
  }
  CertificateList certs;
  vector<RefPtr<X509Crl>> crls;
  int lookups = 0;
};

// A failed read is reported under the file name and a null pointer returned. EXPECT is used
// because the ASSERT macros need a function that returns void.
RefPtr<X509Certificate> cert(const char* name) {
  RefPtr<X509Certificate> c = readCertFromFile(testCa().path(name).c_str());
  EXPECT_TRUE(c) << name;
  return c;
}

RefPtr<X509Crl> crl(const char* name) {
  RefPtr<X509Crl> c = readCrlFromFile(testCa().path(name).c_str());
  EXPECT_TRUE(c) << name;
  return c;
}

IPAddr6 addr(const char* text) {
  IPAddr6 a = {};
  if (!strchr(text, ':'))
    a.setIPv4(inet_addr(text));
  else
    EXPECT_TRUE(a.fromStr(text, unsigned(strlen(text))));
  return a;
}

}  // namespace

// GoogleTest makes a new fixture object for each test, so a test may clear or extend the store
// without affecting the next. The store starts with the root as its only certificate; an
// intermediate has to come from the received list unless a test stores it.
class Validate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works on a CA that was not
    // set up.
    ASSERT_TRUE(testCa().ok());
    store.certs.push_back(cert("root.pem"));
    store.crls.push_back(crl("int.crl"));
    store.crls.push_back(crl("root.crl.pem"));
  }
  // Builds the path and validates it against the same store, as of now. The defaults (empty name,
  // default address, empty purpose) ask for no such check: the leaf passes with them but fails
  // with a name that is not its own.
  int check(const CertificateList& received, bool checkCrl = false, const char* name = "",
            const IPAddr6& address = IPAddr6(), const char* purpose = "") {
    CertificateList path = x509BuildPath(store, received);
    // Cleared first, so that a message left by an earlier check is not taken for one of this call.
    text = string();
    return x509ValidatePath(path, store, TimePoint::now(), string(name), address, string(purpose), checkCrl, &text);
  }
  // The leaf comes first and the root is left out, since path building has to add it from the
  // store.
  CertificateList chain(const char* leaf) { return CertificateList{cert(leaf), cert("int.pem")}; }

  ListStore store;
  string text;
};

TEST_F(Validate, ResultCodes) {
  struct Case {
    const char* leaf;
    bool withIntermediate;
    bool checkCrl;
    int result;
  } cases[] = {
      {"leaf.pem", true, false, PATH_OK},
      {"leaf.pem", true, true, PATH_OK},
      {"ec.pem", true, true, PATH_OK},
      {"leaf.pem", false, false, PATH_UNTRUSTED},  // intermediate neither sent nor stored
      {"expired.pem", true, false, PATH_EXPIRED},
      {"future.pem", true, false, PATH_NOT_YET_VALID},
      {"revoked.pem", true, false, PATH_OK},  // CRLs are consulted only when asked
      {"revoked.pem", true, true, PATH_REVOKED},
      {"stranger.pem", false, false, PATH_UNTRUSTED},
      {"badsig.der", true, false, PATH_BAD_SIGNATURE},
      {"sub.pem", true, false, PATH_ISSUER_NOT_CA},  // issued by a leaf
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.leaf) + (k.checkCrl ? " crl" : ""));
    CertificateList received{cert(k.leaf)};
    // The list becomes sub, leaf, int, so that the path can be followed up to the root and the
    // leaf is judged as an issuer. Without leaf.pem the issuer would be in neither list nor store,
    // the situation that the fourth row expects to give PATH_UNTRUSTED.
    if (std::string(k.leaf) == "sub.pem") received.push_back(cert("leaf.pem"));
    if (k.withIntermediate) received.push_back(cert("int.pem"));
    EXPECT_EQ(k.result, check(received, k.checkCrl)) << text.c_str();
    // The message and the code must agree: text is empty exactly when the result is PATH_OK.
    EXPECT_EQ(k.result == PATH_OK, text.empty()) << text.c_str();
  }
}

TEST_F(Validate, TextsNameTheCause) {
  EXPECT_EQ(PATH_EXPIRED, check(chain("expired.pem")));
  // The message is the cause followed by the subject of the certificate at fault, in the form
  // DistinguishedName::str gives.
  EXPECT_EQ("certificate expired: O=Test, CN=expired.example.com", std::string(text.c_str()));
  EXPECT_EQ(PATH_REVOKED, check(chain("revoked.pem"), true));
  EXPECT_EQ("revoked by CRL: O=Test, CN=revoked.example.com", std::string(text.c_str()));
  EXPECT_EQ(PATH_EMPTY, x509ValidatePath(CertificateList(), store, TimePoint::now(), string(), IPAddr6(),
                                         string(), false, &text));
  EXPECT_FALSE(text.empty());
}

TEST_F(Validate, NameAddressAndPurpose) {
  // All three conditions are given at once and each has to hold.
  EXPECT_EQ(PATH_OK, check(chain("leaf.pem"), false, "leaf.example.com", addr("192.0.2.1"), "serverAuth"));
  // The IPv4-mapped spelling must match the same address entry as plain 192.0.2.1.
  EXPECT_EQ(PATH_OK, check(chain("leaf.pem"), false, "", addr("::ffff:192.0.2.1")));
  EXPECT_EQ(PATH_NAME_MISMATCH, check(chain("leaf.pem"), false, "other.example.com"));
  EXPECT_EQ(PATH_NAME_MISMATCH, check(chain("leaf.pem"), false, "", addr("192.0.2.2")));
  // A purpose the leaf does not list shares the result code of a wrong name or address.
  EXPECT_EQ(PATH_NAME_MISMATCH, check(chain("leaf.pem"), false, "", IPAddr6(), "codeSigning"));
}

TEST_F(Validate, CrlMissingOrStale) {
  // No CRL of the intermediate.
  store.crls.clear();
  // The root's CRL stays, so what is missing is the one issued by the intermediate, which would
  // cover the leaf.
  store.crls.push_back(crl("root.crl.pem"));
  EXPECT_EQ(PATH_CRL_NOT_FOUND, check(chain("leaf.pem"), true));
  EXPECT_EQ(PATH_OK, check(chain("leaf.pem"), false));
  // A CRL that names the intermediate but was signed by the root.
  RefPtr<X509Certificate> inter = cert("int.pem");
  RefPtr<X509Crl> forged = X509Crl::create();
  EVP_PKEY* rootKey = readPrivateKeyHandle(string(testCa().text("root.key").c_str()), string());
  ASSERT_TRUE(forged && rootKey);
  // Issuer and key id are the intermediate's, so findCrl returns this CRL for the leaf. The dates
  // run from a minute ago to an hour ahead, which leaves the signature as the only reason to
  // refuse it.
  EXPECT_TRUE(forged->setIssuer(inter->subject()) && forged->setAuthorityKeyId(inter->subjectKeyId()) &&
              forged->setThisUpdate(TimePoint::now() - 60) && forged->setNextUpdate(TimePoint::now() + 3600));
  EXPECT_TRUE(forged->sign(rootKey, HASH_SHA256));
  EVP_PKEY_free(rootKey);
  store.crls.push_back(forged);
  EXPECT_EQ(PATH_CRL_INVALID, check(chain("leaf.pem"), true));
  EXPECT_EQ("CRL signature invalid: C=US, O=Test, CN=Test Intermediate", std::string(text.c_str()));
  // Past its next update: stale.
  ASSERT_EQ(0, testCa().dir().run("CADIR=dbint openssl ca -batch -config ca.cnf -cert int.pem -keyfile int.key "
                                  "-gencrl -crlhours 1 -out short.crl"));
  RefPtr<X509Crl> shortCrl = crl("short.crl");
  ASSERT_TRUE(shortCrl);
  // The list has to be emptied first: findCrl returns the first match, and the forged CRL would
  // hide the new one.
  store.crls.clear();
  store.crls.push_back(shortCrl);
  store.crls.push_back(crl("root.crl.pem"));
  EXPECT_EQ(PATH_OK, check(chain("leaf.pem"), true));
  CertificateList path = x509BuildPath(store, chain("leaf.pem"));
  // Only the time differs from the check that passed: now + 7200 s lies about an hour beyond the
  // next update, which is 3600 s after the CRL was made.
  EXPECT_EQ(PATH_CRL_INVALID, x509ValidatePath(path, store, TimePoint::now() + 7200, string(), IPAddr6(), string(),
                                               true, &text));
}

TEST_F(Validate, BuildPath) {
  // Issuers from the list first, then the store; the store's root ends it.
  CertificateList path = x509BuildPath(store, CertificateList{cert("leaf.pem"), cert("other.pem"), cert("int.pem")});
  // Leaf, intermediate, root: other.pem issued none of them and is passed over, although it stands
  // before the intermediate in the list.
  ASSERT_EQ(3u, path.size());
  EXPECT_EQ("Test Intermediate", std::string(path[1]->subject().commonName().c_str()));
  EXPECT_EQ("Test Root", std::string(path[2]->subject().commonName().c_str()));

  // A stored intermediate is an anchor of its own.
  store.certs.push_back(cert("int.pem"));
  path = x509BuildPath(store, CertificateList{cert("leaf.pem")});
  // The path ends at the stored intermediate even though the store holds its root as well.
  ASSERT_EQ(2u, path.size());
  EXPECT_EQ(PATH_OK, x509ValidatePath(path, store, TimePoint::now(), string(), IPAddr6(), string(), false, &text));

  // An unknown self-signed root sent by the peer is not trusted.
  path = x509BuildPath(store, CertificateList{cert("stranger.pem"), cert("other.pem")});
  // Building does not decide on trust: the path still gets both certificates, and validation
  // refuses it.
  ASSERT_EQ(2u, path.size());
  EXPECT_EQ(PATH_UNTRUSTED, x509ValidatePath(path, store, TimePoint::now(), string(), IPAddr6(), string(), false, &text));

  EXPECT_TRUE(x509BuildPath(store, CertificateList()).empty());
}

TEST_F(Validate, PlaceholderFindsCrlIssuer) {
  // The CRL of the intermediate: its issuer is found through a stand-in
  // certificate, the path starts at the intermediate, and the CRL verifies
  // with the path's first key.
  store.certs.push_back(cert("int.pem"));
  RefPtr<X509Crl> c = crl("int.crl");
  RefPtr<X509Certificate> stand = X509Certificate::placeholder(c->issuer(), c->authorityKeyId());
  ASSERT_TRUE(stand);
  CertificateList path = x509BuildPath(store, CertificateList(), stand.get());
  ASSERT_EQ(1u, path.size());
  EXPECT_EQ(PATH_OK, x509ValidatePath(path, store, TimePoint::now(), string(), IPAddr6(), string(), false, &text));
  // The key handle is borrowed from path[0], so it is not freed here.
  EXPECT_TRUE(verifySignature(*c, path[0]->publicKeyHandle()));

  store.certs.clear();
  // With the root alone in the store, the intermediate must now come from the received list, and
  // the path has two entries.
  store.certs.push_back(cert("root.pem"));
  path = x509BuildPath(store, CertificateList{cert("int.pem")}, stand.get());
  ASSERT_EQ(2u, path.size());
  EXPECT_EQ(PATH_OK, x509ValidatePath(path, store, TimePoint::now(), string(), IPAddr6(), string(), false, &text));

  // No issuer anywhere: no path.
  RefPtr<X509Certificate> lost = X509Certificate::placeholder(cert("stranger.pem")->subject(), vector<unsigned char>());
  EXPECT_TRUE(x509BuildPath(store, CertificateList(), lost.get()).empty());
}
