// The certificate helpers: ASN.1 times (read as UTC whatever the local time
// zone), the issued-by check on certificates made by openssl, and URLs.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "services/vossa/certs/cert_util.h"
#include "services/vossa/dirs.h"
#include "services/vossa/tests/vossa_env.h"

namespace {

// Text that OpenSSL refuses to parse gives 0xdeadbeef, a value no case expects, so a rejected
// string shows up as a mismatch and not as a plausible time. The flag picks the two-digit-year
// UTCTime or the four-digit-year GeneralizedTime.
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
  // The C library takes up a changed TZ for certain only after tzset, so both the switch and the
  // reset below need it.
  tzset();
  struct Case {
    const char* text;
    bool generalized;
    uint32_t want;
  };
  // Expected values past 2037 keep only the time of day: 2038-01-18 03:14:07 wants 2145916800
  // (2038-01-01) + 11647 = 2145928447. A zone offset is taken off to reach UTC: 12:00 at +0130 is
  // 10:30 UTC, 5400 seconds less.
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
  // The zone belongs to the whole process. The loop uses EXPECT, so a wrong value does not skip
  // this reset.
  unsetenv("TZ");
  tzset();
}

// Gives null both when the file can't be opened and when it holds no readable certificate. The
// caller owns the result and frees it with X509_free.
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
  // Makes two self-signed CAs with different names and a leaf signed by the first. A third CA then
  // takes the name CN=ca with a key of its own and signs the same request, so forged.pem names ca
  // as its issuer but carries a signature that ca's key can't verify.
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
  // Position 0 means the text starts with this phrase. The names that follow are the subject of
  // the CA that was tried, not the issuer written in the leaf, which is ca.
  EXPECT_EQ(std::string(why.c_str()).find("signer not matching "), 0u) << why.c_str();
  EXPECT_NE(std::string(why.c_str()).find("\n issuer: CN=other\n subject: CN=leaf"), std::string::npos) << why.c_str();
  // The issuer's name but another key's signature.
  EXPECT_FALSE(vossa::checkIssuedBy(forged, ca, why));
  EXPECT_STREQ(why.c_str(), "certificate not issued from this CA");
  // A missing CA certificate is an ordinary refusal, with the same text as a bad signature.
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
  // Hosts come back without brackets and paths without their leading slash. In the unbracketed
  // IPv6 address the last colon must not be read as the start of a port. The refused URLs lack a
  // scheme or have an empty host.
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
    // After a refusal only the return value is checked; the outputs are left open.
    if (!c.ok) continue;
    EXPECT_STREQ(host.c_str(), c.host) << c.url;
    EXPECT_STREQ(path.c_str(), c.path) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

// A file that can't be opened also reads as "", so for the empty-text case it is the later stat
// that proves the file exists.
std::string contentOf(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A written file appears whole under its name, mode 0644, with nothing left
// beside it; one already there is replaced by another file, so a reader
// that has the old one open keeps reading the old bytes.
TEST(VossaUtil, ReplaceFileWritesWholeFilesAndLeavesNoTemporary) {
  char tmpl[] = "/tmp/vossa-replace-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* what;
    const char* before;   // content already there (null: no file)
    bool staleTemp;       // a temporary name left by an earlier crash
    const char* text;
  };
  // The long old text under a short new one would expose an overwrite without truncation: "new\n"
  // would be followed by "text that is longer than the new\n".
  const Case cases[] = {
      {"new file", nullptr, false, "new certificate\n"},
      {"existing file", "old text that is longer than the new\n", false, "new\n"},
      {"existing file, stale temporary", "old\n", true, "replacement\n"},
      {"new file, stale temporary", nullptr, true, "fresh\n"},
      {"empty text", "old\n", false, ""},
  };
  // Fixes the umask so that the 0644 check does not depend on the shell that runs the tests; under
  // 077, a file created with 0644 would end as 0600. The old mask is put back after the loop.
  mode_t mask = umask(022);
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/f" + std::to_string(n++) + ".pem";
    int reader = -1;
    if (c.before) {
      std::ofstream(path) << c.before;
      // Opened before the replacement, so this descriptor stays on the old file even when the name
      // moves to a new one.
      reader = open(path.c_str(), O_RDONLY);
      ASSERT_GE(reader, 0) << c.what;
    }
    if (c.staleTemp) std::ofstream(path + ".tmp") << "torn";
    // The helper takes the project's own string class, hence the conversion from std::string
    // through c_str.
    ASSERT_TRUE(vossa::replaceFile(::string(path.c_str()), ::string(c.text))) << c.what;
    EXPECT_EQ(contentOf(path), c.text) << c.what;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
    if (!c.staleTemp || c.before) {
      EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << c.what << ": the temporary name is left";
    }
    // Reads through the old descriptor: the old bytes must still be there, which holds only if the
    // name was given to a different file.
    if (reader >= 0) {
      char buf[128] = {};
      ssize_t got = pread(reader, buf, sizeof buf - 1, 0);
      EXPECT_EQ(std::string(buf, got > 0 ? size_t(got) : 0), c.before) << c.what << ": the old file was rewritten in place";
      close(reader);
    }
  }
  umask(mask);
  // A directory that does not exist: a failure, nothing made; files in a
  // good directory are still written afterwards.
  EXPECT_FALSE(vossa::replaceFile(::string((dir + "/none/f.pem").c_str()), ::string("x")));
  // The missing parent directory must not be created as a side effect.
  EXPECT_NE(access((dir + "/none").c_str(), F_OK), 0);
  ASSERT_TRUE(vossa::replaceFile(::string((dir + "/after.pem").c_str()), ::string("after\n")));
  EXPECT_EQ(contentOf(dir + "/after.pem"), "after\n");
  std::string cmd = "rm -rf " + dir;
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
