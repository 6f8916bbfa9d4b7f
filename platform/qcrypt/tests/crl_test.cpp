// CRLs: reading what `openssl ca -gencrl` writes, and building and signing
// one that the openssl command accepts.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "platform/qcrypt/certstore.h"
#include "platform/qcrypt/pem.h"
#include "platform/qcrypt/tests/test_ca.h"
#include "platform/qcrypt/x509crl.h"
#include "tests/support/shell.h"

using namespace qcrypt;
using qcrypt_test::hex;
using qcrypt_test::testCa;

namespace {

// Runs the command inside the test CA's directory, so arguments can use bare file names. The error
// stream is merged in because openssl reports "verify OK" there. The exit status is not passed on;
// callers judge by searching the text.
std::string openssl(const std::string& args) {
  std::string cmd = "cd '" + testCa().dir().path() + "' && openssl " + args + " 2>&1";
  std::string out = testsupport::shellOutput(cmd);
  return out;
}

}  // namespace

TEST(Crl, ReadsOpensslCrl) {
  ASSERT_TRUE(testCa().ok());
  RefPtr<X509Crl> der = readCrlFromFile(testCa().path("int.crl").c_str());
  RefPtr<X509Crl> pem = readCrlFromFile(testCa().path("int.crl.pem").c_str());
  ASSERT_TRUE(der && pem);
  // A CRL read from PEM serializes to the same bytes as the DER file, so the encoding survives
  // reading unchanged.
  EXPECT_EQ(hex(testCa().read("int.crl")), hex(pem->serialize()));
  EXPECT_EQ(hex(der->signatureValue()), hex(pem->signatureValue()));
  EXPECT_EQ("C=US, O=Test, CN=Test Intermediate", std::string(der->issuer().str().c_str()));
  EXPECT_EQ(1u, der->revokedCount());
  EXPECT_EQ(1u, der->crlNumber());
  EXPECT_TRUE(der->hasNextUpdate());
  // 30 days in seconds, 2592000, as a difference, so the test does not depend on when the CA was
  // made.
  EXPECT_EQ(30 * 86400, der->nextUpdate().seconds() - der->thisUpdate().seconds());

  RefPtr<X509Certificate> inter = readCertFromFile(testCa().path("int.pem").c_str());
  RefPtr<X509Certificate> root = readCertFromFile(testCa().path("root.pem").c_str());
  ASSERT_TRUE(inter && root);
  // The key identifier and the encoded issuer name are what tie a CRL to the certificate that
  // signed it. The names are compared as DER, which is stricter than the printed form.
  EXPECT_EQ(hex(inter->subjectKeyId()), hex(der->authorityKeyId()));
  EXPECT_EQ(hex(inter->subjectDer()), hex(der->issuerDer()));
  EXPECT_TRUE(verifySignature(*der, inter->publicKeyHandle()));
  // The root is a valid certificate but its key did not sign this CRL. A null key handle counts as
  // a failed check too.
  EXPECT_FALSE(verifySignature(*der, root->publicKeyHandle()));
  EXPECT_FALSE(verifySignature(*der, nullptr));

  EXPECT_TRUE(der->isRevoked(*readCertFromFile(testCa().path("revoked.pem").c_str())));
  EXPECT_FALSE(der->isRevoked(*readCertFromFile(testCa().path("leaf.pem").c_str())));

  // readCrl takes the bytes as downloaded; junk and certificates are not CRLs.
  EXPECT_TRUE(readCrl(testCa().read("int.crl")));
  EXPECT_FALSE(readCrl(testCa().read("leaf.der")));
  // A SEQUENCE header announcing 3 bytes, followed by only 2, which start an INTEGER of length 1
  // without its content.
  EXPECT_FALSE(readCrl(vector<unsigned char>{0x30, 0x03, 0x02, 0x01}));
  EXPECT_FALSE(readCrlFromFile(testCa().path("leaf.pem").c_str()));
}

TEST(Crl, BuildAndSignCrossChecked) {
  RefPtr<X509Certificate> inter = readCertFromFile(testCa().path("int.pem").c_str());
  RefPtr<X509Certificate> revoked = readCertFromFile(testCa().path("revoked.pem").c_str());
  RefPtr<X509Certificate> leaf = readCertFromFile(testCa().path("leaf.pem").c_str());
  std::unique_ptr<PrivateKey> key = readPrivateKey(string(testCa().text("int.key").c_str()), string());
  ASSERT_TRUE(inter && revoked && leaf && key);

  RefPtr<X509Crl> crl = X509Crl::create();
  ASSERT_TRUE(crl);
  // Taken once, so the dates below are offsets from one instant and can be compared exactly after
  // reading back.
  TimePoint now = TimePoint::now();
  ASSERT_TRUE(crl->setCrlNumber(7));
  ASSERT_TRUE(crl->setIssuer(inter->subject()));
  ASSERT_TRUE(crl->setAuthorityKeyId(inter->subjectKeyId()));
  ASSERT_TRUE(crl->setThisUpdate(now));
  ASSERT_TRUE(crl->setNextUpdate(now + 31536000));
  ASSERT_TRUE(crl->addRevoked(revoked->serial(), now - 3600));
  // Serial number 0x1234 with reason 1, which openssl prints as "Serial Number: 1234" and "Key
  // Compromise".
  ASSERT_TRUE(crl->addRevoked(vector<unsigned char>{0x12, 0x34}, now - 60, 1));
  // An empty serial number is refused and adds no entry, so the count read back below is 2.
  EXPECT_FALSE(crl->addRevoked(vector<unsigned char>(), now));
  // Signing comes last because the signature covers the fields set above. The hash here and the
  // RSA key together give the sha384WithRSAEncryption found below.
  ASSERT_TRUE(crl->sign(*key, HASH_SHA384));

  // The openssl command verifies it and sees what was put in.
  testCa().dir().write("built.crl", crl->serialize());
  std::string out = openssl("crl -inform DER -in built.crl -CAfile int.pem -noout -text");
  EXPECT_NE(std::string::npos, out.find("verify OK")) << out;
  // Extensions such as the CRL number are only allowed in version 2 CRLs.
  EXPECT_NE(std::string::npos, out.find("Version 2")) << out;
  // The heading is matched together with its value, since a lone 7 could turn up elsewhere in the
  // dump.
  EXPECT_NE(std::string::npos, out.find("X509v3 CRL Number: \n                7")) << out;
  EXPECT_NE(std::string::npos, out.find("sha384WithRSAEncryption")) << out;
  EXPECT_NE(std::string::npos, out.find("Serial Number: 1234")) << out;
  EXPECT_NE(std::string::npos, out.find("Key Compromise")) << out;
  // Reason 255: the entry carries no reasonCode at all.
  size_t entry = out.find(std::string("Serial Number: ") + qcrypt_test::hex(revoked->serial()).c_str());
  ASSERT_NE(std::string::npos, entry) << out;
  // Counts the occurrences, searching on from p + 1 so that a match is not found twice. One reason
  // code for two entries means that only the entry for 0x1234 has one.
  EXPECT_EQ(1, [&] {
    int n = 0;
    for (size_t p = out.find("CRL Reason Code"); p != std::string::npos; p = out.find("CRL Reason Code", p + 1)) ++n;
    return n;
  }()) << out;

  // And reading it back.
  RefPtr<X509Crl> back = X509Crl::parse(crl->serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(7u, back->crlNumber());
  EXPECT_EQ(2u, back->revokedCount());
  // 31536000 seconds are 365 days; the time must come back from its encoded form equal to the
  // second.
  EXPECT_EQ(now + 31536000, back->nextUpdate());
  EXPECT_TRUE(back->isRevoked(*revoked));
  EXPECT_FALSE(back->isRevoked(*leaf));
  EXPECT_TRUE(verifySignature(*back, inter->publicKeyHandle()));

  // PEM form of type "X509 CRL" reads with the openssl command too.
  string pem = encodePemType(crl->serialize(), "X509 CRL");
  // Written as plain bytes, so the file holds exactly the PEM text for both the command and
  // readCrlFromFile.
  testCa().dir().write("built.crl.pem", vector<unsigned char>(pem.begin(), pem.end()));
  EXPECT_NE(std::string::npos, openssl("crl -in built.crl.pem -CAfile int.pem -noout").find("verify OK"));
  EXPECT_TRUE(readCrlFromFile(testCa().path("built.crl.pem").c_str()));
}

TEST(Crl, EcKeySignsToo) {
  RefPtr<X509Certificate> ec = readCertFromFile(testCa().path("ec.pem").c_str());
  std::unique_ptr<PrivateKey> key = readPrivateKey(string(testCa().text("ec.key").c_str()), string());
  ASSERT_TRUE(ec && key);
  RefPtr<X509Crl> crl = X509Crl::create();
  // Only the issuer and the issue date are set, so the checks below show what the getters return
  // for fields left out.
  ASSERT_TRUE(crl->setIssuer(ec->subject()) && crl->setThisUpdate(TimePoint::now()));
  ASSERT_TRUE(crl->sign(*key, HASH_SHA256));
  EXPECT_TRUE(verifySignature(*crl, ec->publicKeyHandle()));
  // An absent number reads as 0, so the value alone does not tell it from a CRL numbered 0.
  EXPECT_EQ(0u, crl->crlNumber());  // absent
  EXPECT_FALSE(crl->hasNextUpdate());
  EXPECT_TRUE(crl->authorityKeyId().empty());
}
