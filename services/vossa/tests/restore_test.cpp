// The store at start: records written here as an older version left them
// (a format record with nothing fixed, a SHA-1 fingerprint, a stale name hash, a DSA key, a
// record without kind, an old key directory) are repaired or skipped.
#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"
#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;
using vt::field;

vector<unsigned char> bytesOf(const std::string& s) {
  return vector<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                               reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}

TEST(VossaRestore, OldRecordsAreRepairedOrSkipped) {
  Env env;
  int rc = -1;
  env.sh(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem "
      "-subj '/CN=old.example' -days 30 && openssl x509 -in c.pem -outform DER -out c.der && "
      "mkdir -p root/var/cm/key && touch root/var/cm/key/left-over",
      &rc);
  ASSERT_EQ(rc, 0);
  {
    zl::Store store("/zelu/store/vossa");
    zl::message cert;
    cert.set(zl::u32_id(37), 1u);
    cert.set(STD_NAME, "old");
    cert.set(zl::string_id(113), "old.example");
    cert.set(zl::raw_id(129), bytesOf(vt::readText(env.file("c.der"))));
    cert.set(zl::string_id(140), string(40, 'a'));
    cert.set(zl::u32_id(141), 0x1234u);
    cert.set(zl::u32_id(103), 0u);
    cert.set(zl::u32_id(134), 415u);
    cert.set(zl::u32_id(135), 3u);
    cert.set(zl::bool_id(12), true);
    ASSERT_TRUE(store.set(3, cert));
    zl::message dsa(cert);
    dsa.set(zl::u32_id(135), 2u);
    ASSERT_TRUE(store.set(5, dsa));
    zl::message nokind;
    nokind.set(STD_NAME, "nothing");
    ASSERT_TRUE(store.set(6, nokind));
    // The format record of a version that fixed nothing yet.
    zl::message format;
    format.set(zl::u32_id(0), 0u);
    ASSERT_TRUE(store.set(0xfffffffbu, format));
  }
  env.startSeed(1);
  env.startVossa();
  std::string log = env.vossaLog();
  for (const char* line :
       {"dsa key ignored", "invalid type", "fix: namehash algo sha1", "fix: crl", "fix: hash\n", "fix: hash updated "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(field(env.zcon({"19,1", "getcount"}), "STD_COUNT u32"), "1");
  std::string obj = env.zcon({"19,1", "getobj", "u32:STD_ID=3"});
  std::string fp =
      env.sh("openssl x509 -in c.pem -noout -fingerprint -sha256 | cut -d= -f2 | tr -d ':\\n' | tr A-F a-f");
  EXPECT_EQ(field(obj, "0x8c str"), "\"" + fp + "\"") << obj;
  // The certificate file is written again and linked under its real hash.
  env.sh("openssl x509 -in root/var/cm/cert/3 -outform DER | cmp - c.der", &rc);
  EXPECT_EQ(rc, 0);
  std::string h = env.sh("python3 " OMB_SOURCE_DIR "/services/vossa/tests/subject_hash.py c.der").substr(0, 8);
  char buf[4096];
  ssize_t n = readlink(env.path("/var/cm/hash_sha1/" + h + ".0").c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), env.path("/var/cm/cert/3"));
  EXPECT_NE(access(env.path("/var/cm/key").c_str(), F_OK), 0);

  // Repaired once: the next start has nothing to fix and keeps the link.
  env.stopVossa();
  size_t from = env.vossaLog().size();
  env.startVossa();
  log = env.vossaLog().substr(from);
  EXPECT_EQ(log.find("fix:"), std::string::npos) << log;
  EXPECT_EQ(env.sh("ls root/var/cm/hash_sha1"), h + ".0\n");
  // The skipped records stay in the file.
  zl::Store store("/zelu/store/vossa");
  EXPECT_TRUE(store.has(5));
  EXPECT_TRUE(store.has(6));
}

}  // namespace
