// The local CA's CRL: built when the CA is made and on each revocation,
// in DER and PEM, linked as <hash>.r0, and read by openssl crl and
// openssl verify -crl_check.
#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;
using vt::field;

class VossaCrl : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startSeed(0xc71);
    env.startWorker();
    env.startVossa();
  }
  std::string make(const std::string& name, std::vector<std::string> fields) {
    fields.insert(fields.begin(), {"19,1", "9", "str:STD_NAME=" + name});
    std::string out = env.zcon(fields);
    std::string hex = field(out, "0x81 raw");
    if (!hex.empty()) {
      vt::writeText(env.file(name + ".der"), vt::fromHex(hex));
      env.sh("openssl x509 -inform DER -in " + name + ".der -out " + name + ".pem");
    }
    return field(out, "STD_ID u32");
  }
  Env env;
};

TEST_F(VossaCrl, RevocationReachesTheCaCrl) {
  std::string ca = make("root", {"str:113=Crl Root", "u32:123=0x6d", "u32:103=415", "str[]:32=crl.example"});
  ASSERT_FALSE(ca.empty());
  std::string leaf = make("leaf", {"str:113=leaf.example", "u32:123=0x80000001", "u32:103=415", "u32:401=" + ca});
  std::string gone = make("gone", {"str:113=gone.example", "u32:123=1", "u32:103=415", "u32:401=" + ca});
  ASSERT_FALSE(leaf.empty());
  int rc = -1;
  // The CA's own certificate names where its CRL is published.
  std::string t = env.sh("openssl x509 -in root.pem -noout -ext crlDistributionPoints");
  EXPECT_NE(t.find("URI:http://crl.example/crl/" + ca + ".crl"), std::string::npos) << t;
  std::string pem = "root/var/cm/crl/ca_" + ca;
  std::string text = env.sh("openssl crl -in " + pem + " -CAfile root.pem -noout -text 2>&1", &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("No Revoked Certificates"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 CRL Number: \n                0"), std::string::npos) << text;

  // An issued certificate of a CA with CRL hosts is revoked, not removed.
  std::string out = env.zcon({"19,1", "remove", "u32:STD_ID=" + leaf});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"crl in use, issued certificate can only be revoked\"") << out;
  env.zcon({"19,3", "2", "u32:STD_ID=" + leaf}, &rc);
  EXPECT_EQ(rc, 0);
  std::string serial = env.sh("openssl x509 -in leaf.pem -noout -serial");
  serial = serial.substr(serial.find('=') + 1, serial.find('\n') - serial.find('=') - 1);
  text =
      env.sh("openssl crl -inform DER -in root/var/cm/ca_crl/" + ca + ".crl -CAfile root.pem -noout -text 2>&1", &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Serial Number: " + serial), std::string::npos) << serial << "\n" << text;
  EXPECT_NE(text.find("X509v3 CRL Number: \n                1"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA384"), std::string::npos) << text;
  EXPECT_EQ(field(env.zcon({"19,1", "getobj", "u32:STD_ID=" + leaf}), "0x35 bool"), "true");

  // openssl refuses the revoked certificate and takes the other.
  std::string v = env.sh("openssl verify -crl_check -CRLfile " + pem + " -CAfile root.pem leaf.pem 2>&1", &rc);
  EXPECT_NE(rc, 0) << v;
  EXPECT_NE(v.find("certificate revoked"), std::string::npos) << v;
  v = env.sh("openssl verify -crl_check -CRLfile " + pem + " -CAfile root.pem gone.pem 2>&1", &rc);
  EXPECT_EQ(rc, 0) << v;

  // The CRL's trust link: <subject hash>.r0.
  std::string h = env.sh("python3 " OMB_SOURCE_DIR "/services/vossa/tests/subject_hash.py root.der").substr(0, 8);
  char buf[4096];
  ssize_t n = readlink(env.path("/var/cm/hash_sha1/" + h + ".r0").c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), env.path("/var/cm/crl/ca_" + ca));

  out = env.zcon({"19,3", "2", "u32:STD_ID=" + ca});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"Not an issued certificate!\"") << out;
  // A lost PEM file comes back at the next start.
  env.stopVossa();
  unlink(env.path("/var/cm/crl/ca_" + ca).c_str());
  env.startVossa();
  text = env.sh("openssl crl -in " + pem + " -CAfile root.pem -noout -text 2>&1", &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Serial Number: " + serial), std::string::npos) << text;
  // Removing the CA removes its CRL files and link.
  env.zcon({"19,1", "remove", "u32:STD_ID=" + ca}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(access(env.path("/var/cm/ca_crl/" + ca + ".crl").c_str(), F_OK), 0);
  EXPECT_NE(access(env.path("/var/cm/hash_sha1/" + h + ".r0").c_str(), F_OK), 0);
}

}  // namespace

namespace {

TEST_F(VossaCrl, CrlLinksOfCasWithOneSubjectNeverCollide) {
  std::string a = make("twin1", {"str:113=Twin CA", "u32:123=0x6d", "u32:103=415", "str[]:32=crl.example"});
  std::string b = make("twin2", {"str:113=Twin CA", "u32:123=0x6d", "u32:103=415", "str[]:32=crl.example"});
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  std::string h = env.sh("python3 " OMB_SOURCE_DIR "/services/vossa/tests/subject_hash.py twin1.der").substr(0, 8);
  auto target = [&](const std::string& link) {
    char buf[4096];
    ssize_t n = readlink(env.path("/var/cm/hash_sha1/" + h + link).c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
  };
  EXPECT_EQ(target(".r0"), env.path("/var/cm/crl/ca_" + a));
  EXPECT_EQ(target(".r1"), env.path("/var/cm/crl/ca_" + b));
  // Each link leads to the CRL of its own CA.
  int rc = -1;
  env.sh("openssl crl -in root/var/cm/hash_sha1/" + h + ".r1 -CAfile twin2.pem -noout 2>&1 | grep -q 'verify OK'", &rc);
  EXPECT_EQ(rc, 0);
  // The same after a restart; then the removal of the first moves the
  // second to r0.
  env.stopVossa();
  env.startVossa();
  EXPECT_EQ(target(".r0"), env.path("/var/cm/crl/ca_" + a));
  EXPECT_EQ(target(".r1"), env.path("/var/cm/crl/ca_" + b));
  env.zcon({"19,1", "remove", "u32:STD_ID=" + a}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(target(".r0"), env.path("/var/cm/crl/ca_" + b));
  EXPECT_EQ(target(".r1"), "");
}

}  // namespace
