// PKCS#12 and PKCS#7 containers made by the openssl command.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "platform/qcrypt/pem.h"
#include "platform/qcrypt/pkcs12.h"
#include "platform/qcrypt/pkcs7.h"
#include "platform/qcrypt/tests/test_ca.h"

using namespace qcrypt;
using qcrypt_test::testCa;

namespace {

// Opens PKCS#12 and PKCS#7 files from the shared test CA and checks which certificates and keys
// come out, how passwords are handled, and that other or cut containers are refused. A PFX is
// parsed first and decrypted second, while the PKCS#7 types give their certificates straight after
// parsing. The first call to testCa() builds all the files, and one test adds nokey.p12 to the
// same directory. cn() turns a common name into a std::string so that the checks can compare and
// search it.
std::string cn(const RefPtr<X509Certificate>& c) { return std::string(c->subject().commonName().c_str()); }

}  // namespace

TEST(Pkcs12, DefaultAndLegacyFiles) {
  ASSERT_TRUE(testCa().ok());
  RefPtr<X509Certificate> leaf = readCertFromFile(testCa().path("leaf.pem").c_str());
  ASSERT_TRUE(leaf);
  for (const char* file : {"default.p12", "legacy.p12"}) {
    SCOPED_TRACE(file);
    RefPtr<PKCS12PFX> pfx = PKCS12PFX::parse(testCa().read(file));
    ASSERT_TRUE(pfx);
    EXPECT_FALSE(pfx->decrypt(string("wrong")));
    EXPECT_FALSE(pfx->decrypt(string()));
    // Failed attempts must leave no certificates behind, and the same object must still accept the
    // right password afterwards.
    EXPECT_TRUE(pfx->certificates().empty());
    ASSERT_TRUE(pfx->decrypt(string("secret")));
    ASSERT_EQ(2u, pfx->certificates().size());
    // The leaf comes first because it was given to openssl as -in; the intermediate came through
    // -certfile.
    EXPECT_EQ("leaf.example.com", cn(pfx->certificates()[0]));
    EXPECT_EQ("Test Intermediate", cn(pfx->certificates()[1]));
    ASSERT_EQ(1u, pfx->privateKeyHandles().size());
    // EVP_PKEY_eq returns 1 for equal keys but negative values for errors, so the result is
    // compared with 1 and not used as a truth value.
    EXPECT_EQ(1, EVP_PKEY_eq(pfx->privateKeyHandles()[0], leaf->publicKeyHandle()));
    vector<std::unique_ptr<PrivateKey>> keys = pfx->privateKeys();
    ASSERT_EQ(1u, keys.size());
    EXPECT_EQ(KEY_RSA, keys[0]->type());
    EXPECT_TRUE(keys[0]->matches(leaf->publicKeyHandle()));
  }
}

TEST(Pkcs12, EmptyPasswordAndNoKey) {
  // Made without a key, with an empty password.
  ASSERT_EQ(0, testCa().dir().run("openssl pkcs12 -export -nokeys -in chain.pem -passout pass: -out nokey.p12"));
  RefPtr<PKCS12PFX> pfx = PKCS12PFX::parse(testCa().read("nokey.p12"));
  ASSERT_TRUE(pfx);
  // An empty password still has to go through decrypt() before the contents are read.
  ASSERT_TRUE(pfx->decrypt(string()));
  EXPECT_EQ(2u, pfx->certificates().size());
  EXPECT_TRUE(pfx->privateKeyHandles().empty());
}

TEST(Pkcs12, NotAPfx) {
  EXPECT_FALSE(PKCS12PFX::parse(testCa().read("leaf.der")));
  EXPECT_FALSE(PKCS12PFX::parse(testCa().read("chain.p7b")));
  EXPECT_FALSE(PKCS12PFX::parse(vector<unsigned char>()));
  vector<unsigned char> cut = testCa().read("default.p12");
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(PKCS12PFX::parse(cut));
}

TEST(Pkcs7, SignedData) {
  struct Case {
    const char* file;
    // chain.p7b only carries certificates, while signed.p7s also has a signature over msg.txt;
    // both hold the leaf and the intermediate.
    size_t certs;
  } cases[] = {{"chain.p7b", 2}, {"signed.p7s", 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    vector<unsigned char> der = testCa().read(k.file);
    RefPtr<PKCS7SignedData> sd = PKCS7SignedData::parse(der);
    ASSERT_TRUE(sd);
    ASSERT_EQ(k.certs, sd->certificates().size());
    // SignedData keeps its certificates in a SET, so the names are joined and searched, not
    // checked by position.
    std::string names = cn(sd->certificates()[0]) + "," + cn(sd->certificates()[1]);
    EXPECT_NE(std::string::npos, names.find("leaf.example.com"));
    EXPECT_NE(std::string::npos, names.find("Test Intermediate"));
    // Signed data is not an envelope.
    EXPECT_FALSE(PKCS7EnvelopedData::parse(der));
    // Certificates survive the trip through DER.
    RefPtr<X509Certificate> again = X509Certificate::parse(sd->certificates()[0]->serialize());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->sameAs(*sd->certificates()[0]));
  }
}

TEST(Pkcs7, EnvelopedData) {
  for (const char* file : {"env.p7m", "env.cms"}) {
    SCOPED_TRACE(file);
    vector<unsigned char> der = testCa().read(file);
    // Parsing needs no recipient key, as nothing is decrypted here.
    RefPtr<PKCS7EnvelopedData> env = PKCS7EnvelopedData::parse(der);
    ASSERT_TRUE(env);
    EXPECT_TRUE(env->certificates().empty());  // no originator certificates
    EXPECT_FALSE(PKCS7SignedData::parse(der));
  }
  EXPECT_FALSE(PKCS7EnvelopedData::parse(testCa().read("leaf.der")));
  EXPECT_FALSE(PKCS7SignedData::parse(testCa().read("default.p12")));
  vector<unsigned char> cut = testCa().read("chain.p7b");
  // One missing byte is enough: the outer DER length then reaches past the end of the data.
  cut.pop_back();
  EXPECT_FALSE(PKCS7SignedData::parse(cut));
}
