// Certificates, names, PEM and private keys read from what the openssl
// command makes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "platform/qcrypt/pem.h"
#include "platform/qcrypt/tests/test_ca.h"
#include "platform/qcrypt/x509.h"
#include "platform/qcrypt/x509name.h"
#include "tests/support/shell.h"

using namespace qcrypt;
using qcrypt_test::hex;
using qcrypt_test::testCa;

namespace {

// Runs in the CA's directory, so bare file names work in args. Error output is dropped and the
// exit status is not reported, so a failing command shows up only as output that does not match.
// Line ends are trimmed to let results be compared directly.
std::string openssl(const std::string& args) {
  std::string cmd = "cd '" + testCa().dir().path() + "' && openssl " + args + " 2>/dev/null";
  std::string out = testsupport::shellOutput(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Brings the command's notation to that of hex(): "AB:0C" becomes "ab0c". The cast matters because
// tolower is undefined for negative char values.
std::string lowerNoColons(std::string s) {
  std::string out;
  for (char c : s)
    if (c != ':') out += char(tolower((unsigned char)c));
  return out;
}

}  // namespace

TEST(X509Cert, FieldsMatchOpenssl) {
  ASSERT_TRUE(testCa().ok());
  RefPtr<X509Certificate> c = readCertFromFile(testCa().path("leaf.pem").c_str());
  ASSERT_TRUE(c);
  EXPECT_EQ("leaf.example.com", std::string(c->subject().commonName().c_str()));
  EXPECT_EQ("Test", std::string(c->subject().organization().c_str()));
  EXPECT_EQ("C=US, O=Test, CN=Test Intermediate", std::string(c->issuer().str().c_str()));
  EXPECT_FALSE(c->isCA());
  EXPECT_FALSE(c->isSelfSigned());

  // Serial, key ids and dates against the openssl command's view.
  EXPECT_EQ(lowerNoColons(openssl("x509 -in leaf.pem -noout -serial").substr(7)), hex(c->serial()));
  std::string text = openssl("x509 -in leaf.pem -noout -ext subjectKeyIdentifier,authorityKeyIdentifier");
  EXPECT_NE(std::string::npos, lowerNoColons(text).find(hex(c->subjectKeyId())));
  RefPtr<X509Certificate> inter = readCertFromFile(testCa().path("int.pem").c_str());
  ASSERT_TRUE(inter);
  // This equality is the link that path building follows from a certificate to its issuer, next to
  // the name.
  EXPECT_EQ(hex(inter->subjectKeyId()), hex(c->authorityKeyId()));
  EXPECT_TRUE(inter->isCA());
  EXPECT_EQ(c->issuer(), inter->subject());
  EXPECT_NE(c->subject(), inter->subject());
  std::string end = openssl("x509 -in leaf.pem -noout -enddate -dateopt iso_8601");
  // The first 19 characters are "YYYY-MM-DD HH:MM:SS". The " UTC" that str() adds is cut off
  // because the command marks UTC with a "Z" instead.
  EXPECT_NE(std::string::npos, end.find(c->notAfter().str().substr(0, 19).c_str()));
  // A lifetime of 365 days is 31536000 seconds, and the difference must be exact to the second.
  EXPECT_EQ(365 * 86400, c->notAfter().seconds() - c->notBefore().seconds());

  // The key info parses back with the openssl command's public key.
  vector<unsigned char> spki = c->publicKeyInfo();
  testCa().dir().write("spki.der", spki);
  // The two commands print a digest differently: sha256sum puts "  -" after it for standard input,
  // dgst -r the file name. So the 64 hex digits are taken from the second and "  -" is added to
  // them.
  EXPECT_EQ(openssl("pkey -in leaf.key -pubout -outform DER | sha256sum"), openssl("dgst -sha256 -r spki.der").substr(0, 64) + "  -");

  RefPtr<X509Certificate> root = readCertFromFile(testCa().path("root.pem").c_str());
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->isSelfSigned());
}

TEST(X509Cert, KeyUsageReportLayout) {
  RefPtr<X509Certificate> leaf = readCertFromFile(testCa().path("leaf.pem").c_str());
  RefPtr<X509Certificate> inter = readCertFromFile(testCa().path("int.pem").c_str());
  RefPtr<X509Certificate> sub = readCertFromFile(testCa().path("sub.pem").c_str());
  ASSERT_TRUE(leaf && inter && sub);
  // Key usage and extended key usage share one word, so a single comparison also shows that no
  // other bit is set.
  EXPECT_EQ(uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | EKU_SERVER_AUTH | EKU_CLIENT_AUTH),
            leaf->keyUsageReport());
  EXPECT_EQ(uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN), inter->keyUsageReport());
  // No extension at all: 0, not OpenSSL's "everything allowed".
  EXPECT_EQ(0u, sub->keyUsageReport());
  EXPECT_TRUE(leaf->hasExtendedKeyUsage("serverAuth"));
  // The dotted OID is that of clientAuth: a purpose may be given by short name or by number. Text
  // that is neither gives false, as the last check shows.
  EXPECT_TRUE(leaf->hasExtendedKeyUsage("1.3.6.1.5.5.7.3.2"));
  EXPECT_FALSE(leaf->hasExtendedKeyUsage("codeSigning"));
  EXPECT_FALSE(leaf->hasExtendedKeyUsage("no such purpose"));
}

TEST(X509Cert, DerAndPemForms) {
  vector<unsigned char> der = testCa().read("leaf.der");
  RefPtr<X509Certificate> a = X509Certificate::parse(der);
  // The file reader takes DER as well as PEM, so all three objects should hold the same
  // certificate.
  RefPtr<X509Certificate> b = readCertFromFile(testCa().path("leaf.der").c_str());
  RefPtr<X509Certificate> c = readCertFromFile(testCa().path("leaf.pem").c_str());
  ASSERT_TRUE(a && b && c);
  // Serializing must give back the exact bytes that were parsed, or the signature and fingerprint
  // would no longer fit.
  EXPECT_EQ(hex(der), hex(a->serialize()));
  EXPECT_TRUE(a->sameAs(*c));

  // Our PEM block reads back with the openssl command.
  string pem = encodePemType(der, "CERTIFICATE");
  testCa().dir().write("again.pem", vector<unsigned char>(pem.begin(), pem.end()));
  EXPECT_EQ(openssl("x509 -in leaf.pem -noout -fingerprint"), openssl("x509 -in again.pem -noout -fingerprint"));

  // Damaged input gives none.
  vector<unsigned char> cut(der.begin(), der.end() - 1);
  EXPECT_FALSE(X509Certificate::parse(cut));
  vector<unsigned char> longer = der;
  // The certificate itself is intact here. parse refuses it because decoding stops one byte before
  // the end of the buffer.
  longer.push_back(0);
  EXPECT_FALSE(X509Certificate::parse(longer));
  EXPECT_FALSE(X509Certificate::parse(vector<unsigned char>()));
  EXPECT_FALSE(readCertFromFile(testCa().path("no such file").c_str()));
  // A key and a CRL are well-formed files of another kind, and must not be taken for certificates.
  EXPECT_FALSE(readCertFromFile(testCa().path("leaf.key").c_str()));
  EXPECT_FALSE(readCertFromFile(testCa().path("int.crl").c_str()));
}

TEST(X509Cert, ChainFromPemText) {
  // The key in front and the junk behind must both be skipped, while the certificates keep the
  // order of the text: leaf first, then intermediate.
  std::string text = testCa().text("leaf.key") + testCa().text("chain.pem") + "trailing junk\n";
  CertificateList chain = readCertChain(string(text.c_str()));
  ASSERT_EQ(2u, chain.size());
  EXPECT_EQ("leaf.example.com", std::string(chain[0]->subject().commonName().c_str()));
  EXPECT_EQ("Test Intermediate", std::string(chain[1]->subject().commonName().c_str()));
  EXPECT_TRUE(readCertChain(string("no pem here")).empty());
}

TEST(X509Name, ParseBuildCompare) {
  RefPtr<X509Certificate> c = readCertFromFile(testCa().path("int.pem").c_str());
  ASSERT_TRUE(c);
  vector<unsigned char> der = c->subjectDer();
  DistinguishedName n;
  ASSERT_TRUE(n.parse(der));
  // Equal bytes mean that the string types of the original encoding survive parsing.
  EXPECT_EQ(hex(der), hex(n.serialize()));
  EXPECT_EQ("US", std::string(n.country().c_str()));
  EXPECT_EQ(n, c->subject());

  // Built from attributes in C, ST, L, O, OU, CN, serialNumber order as UTF-8.
  DistinguishedName b;
  // The attributes are set as CN, O, C but come out as C, O, CN: the order of the calls has no
  // influence on the name.
  b.set(DistinguishedName::COMMON_NAME, "Test Intermediate");
  b.set(DistinguishedName::ORGANIZATION, "Test");
  b.set(DistinguishedName::COUNTRY, "US");
  EXPECT_EQ("C=US, O=Test, CN=Test Intermediate", std::string(b.str().c_str()));
  // Same attributes, other string types (PrintableString vs UTF8String):
  // equal in canonical form.
  EXPECT_EQ(b, n);
  b.set(DistinguishedName::SERIAL_NUMBER, "0a1b");
  // One more attribute is enough to make the names differ.
  EXPECT_NE(b, n);
  DistinguishedName copy = b;
  EXPECT_EQ(copy, b);
  EXPECT_EQ("0a1b", std::string(copy.serialNumber().c_str()));

  DistinguishedName u;
  // The umlauts need UTF-8, and the comma and quotes are special in the printed form. commonName()
  // gives the text back as it was set, while str() puts a backslash before the comma and each
  // quote and leaves the umlauts alone.
  u.set(DistinguishedName::COMMON_NAME, "Zürich, \"Büro\"");
  DistinguishedName back;
  ASSERT_TRUE(back.parse(u.serialize()));
  EXPECT_EQ("Zürich, \"Büro\"", std::string(back.commonName().c_str()));
  EXPECT_EQ("CN=Zürich\\, \\\"Büro\\\"", std::string(back.str().c_str()));

  // The header announces five content bytes and only one follows. The failed parse must also empty
  // the name, which still held the previous value.
  EXPECT_FALSE(back.parse(vector<unsigned char>{0x30, 0x05, 0x31}));
  EXPECT_TRUE(back.empty());
  EXPECT_TRUE(DistinguishedName().empty());
}

TEST(PemKey, EveryFormReads) {
  struct Case {
    const char* file;
    const char* pass;
    bool ok;
  } cases[] = {
      {"leaf.key", "", true},            // PKCS#8, clear
      {"leaf_trad_aes.key", "pw", true},  // traditional, AES-256-CBC
      {"leaf_trad_des.key", "pw", true},  // traditional, DES-CBC (legacy provider)
      {"leaf_p8_enc.key", "pw", true},    // PKCS#8, PBES2
      {"ec_trad.key", "", true},         // SEC 1 "EC PRIVATE KEY"
      {"leaf_trad_aes.key", "wrong", false},
      {"leaf_p8_enc.key", "", false},  // encrypted, no passphrase: no prompt, no key
      {"leaf.pem", "", false},
  };
  RefPtr<X509Certificate> leaf = readCertFromFile(testCa().path("leaf.pem").c_str());
  ASSERT_TRUE(leaf);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    // A wrong or missing passphrase has to come back as a null pointer.
    std::unique_ptr<PrivateKey> key = readPrivateKey(string(testCa().text(k.file).c_str()), string(k.pass));
    EXPECT_EQ(k.ok, bool(key));
  }
  // A key found after a certificate in the same text, matching it.
  std::string both = testCa().text("leaf.pem") + testCa().text("leaf_trad_aes.key");
  EVP_PKEY* k = readPrivateKeyHandle(string(both.c_str()), string("pw"));
  ASSERT_TRUE(k);
  // EVP_PKEY_eq can also return negative values, which would count as true, so the result is
  // compared with 1. The certificate's handle is borrowed; only k is freed.
  EXPECT_EQ(1, EVP_PKEY_eq(k, leaf->publicKeyHandle()));
  EVP_PKEY_free(k);
}

TEST(X509Cert, SignWithHashId) {
  // Re-sign the self-signed root under SHA-384 and let the openssl command
  // verify it against itself.
  RefPtr<X509Certificate> c = readCertFromFile(testCa().path("root.pem").c_str());
  EVP_PKEY* rootKey = readPrivateKeyHandle(string(testCa().text("root.key").c_str()), string());
  ASSERT_TRUE(c && rootKey);
  // Refused before the certificate is touched, so the same object can be signed properly next.
  EXPECT_FALSE(c->sign(rootKey, HASH_MD5_SHA1));
  ASSERT_TRUE(c->sign(rootKey, HASH_SHA384));
  EVP_PKEY_free(rootKey);
  // serialize() must deliver the new encoding with the new signature, not the bytes read from
  // root.pem.
  testCa().dir().write("resigned.der", c->serialize());
  std::string t = openssl("x509 -inform DER -in resigned.der -noout -text");
  EXPECT_NE(std::string::npos, t.find("sha384WithRSAEncryption"));
  // The && makes the status 0 only if both the conversion to PEM and the verification succeed.
  EXPECT_EQ(0, testCa().dir().run("openssl x509 -inform DER -in resigned.der -out resigned.pem && "
                                  "openssl verify -CAfile resigned.pem resigned.pem"));
}
