// The certificate helpers: ASN.1 times (read as UTC whatever the local time
// zone), the issued-by check on certificates made by openssl, and URLs.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <time.h>

#include "services/vossa/certs/cert_util.h"
#include "services/vossa/tests/vossa_env.h"

namespace {

uint32_t timeOf(const char* text, bool generalized) {
  ASN1_TIME* t = ASN1_TIME_new();
  int ok = generalized ? ASN1_GENERALIZEDTIME_set_string(t, text) : ASN1_UTCTIME_set_string(t, text);
  uint32_t v = ok ? vossa::asn12time(t) : 0xdeadbeef;
  ASN1_TIME_free(t);
  return v;
}

TEST(VossaUtil, Asn1TimesAreUtc) {
  // A local zone far from UTC must not shift the results.
  setenv("TZ", "America/New_York", 1);
  tzset();
  struct Case {
    const char* text;
    bool generalized;
    uint32_t want;
  };
  const Case cases[] = {
      {"700101000001Z", false, 1},
      {"991231235959Z", false, 946684799u},
      {"491231235959Z", false, 2146003199u},  // 2049: past 2037, so 2038-01-01, same time of day
      {"691231235959Z", false, 2146003199u},
      {"20371231235959Z", true, 2145916799u},
      {"20380118031407Z", true, 2145928447u},
      {"20240229120000Z", true, 1709208000u},
      {"20240229120000+0130", true, 1709208000u - 5400},
      {"20240229120000-0200", true, 1709208000u + 7200},
  };
  for (const Case& c : cases) EXPECT_EQ(timeOf(c.text, c.generalized), c.want) << c.text;
  unsetenv("TZ");
  tzset();
}

X509* readPem(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return x;
}

TEST(VossaUtil, IssuedByChecksSignerAndSignature) {
  vt::Env env;
  int rc = -1;
  env.sh(
      "for n in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key "
      "-out $n.pem -subj /CN=$n -days 5; done && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -keyout l.key -out l.csr -subj /CN=leaf && openssl x509 -req -in l.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -days 2 -out l.pem && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout fake.key -out fake.pem -subj /CN=ca -days 5 && openssl x509 -req -in l.csr -CA fake.pem "
      "-CAkey fake.key -CAcreateserial -days 2 -out forged.pem",
      &rc);
  ASSERT_EQ(rc, 0);
  X509* ca = readPem(env.file("ca.pem"));
  X509* other = readPem(env.file("other.pem"));
  X509* leaf = readPem(env.file("l.pem"));
  X509* forged = readPem(env.file("forged.pem"));
  ASSERT_TRUE(ca && other && leaf && forged);
  string why;
  EXPECT_TRUE(vossa::checkIssuedBy(leaf, ca, why)) << why.c_str();
  EXPECT_FALSE(vossa::checkIssuedBy(leaf, other, why));
  EXPECT_EQ(std::string(why.c_str()).find("signer not matching "), 0u) << why.c_str();
  EXPECT_NE(std::string(why.c_str()).find("\n issuer: CN=other\n subject: CN=leaf"), std::string::npos) << why.c_str();
  // The issuer's name but another key's signature.
  EXPECT_FALSE(vossa::checkIssuedBy(forged, ca, why));
  EXPECT_STREQ(why.c_str(), "certificate not issued from this CA");
  EXPECT_FALSE(vossa::checkIssuedBy(leaf, nullptr, why));
  EXPECT_STREQ(why.c_str(), "certificate not issued from this CA");
  for (X509* x : {ca, other, leaf, forged}) X509_free(x);
}

TEST(VossaUtil, SplitUrl) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
    int port;
  };
  const Case cases[] = {
      {"http://[fe80::1]:8080/scep", true, "fe80::1", "scep", 8080},
      {"http://192.0.2.1/cgi-bin/pkiclient.exe", true, "192.0.2.1", "cgi-bin/pkiclient.exe", -1},
      {"http://ca.example:8000/a/b", true, "ca.example", "a/b", 8000},
      {"http://ca.example", true, "ca.example", "keep", -1},
      {"http://2001:db8::5/x", true, "2001:db8::5", "x", -1},
      {"ca.example/path", false, "", "", -1},
      {"//ca.example/", false, "", "", -1},
      {"http:///path", false, "", "", -1},
  };
  for (const Case& c : cases) {
    string host, path("keep");
    int port = -1;
    EXPECT_EQ(vossa::splitUrl(string(c.url), host, path, &port), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_STREQ(host.c_str(), c.host) << c.url;
    EXPECT_STREQ(path.c_str(), c.path) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

}  // namespace
