// The trust store on disk: hash links of the trusted certificates (the hash
// computed here with python3-cryptography), their dense indexes, and the
// epoch with its change notice.
#include <sys/stat.h>

#include <algorithm>

#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;
using vt::field;

class VossaTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startSeed(0x5eed);
    env.startVossa();
  }
  // A self-signed certificate NAME.der with the given subject.
  void makeCert(const std::string& name, const std::string& subject) {
    int rc = -1;
    std::string out = env.sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                                 ".pem -out " + name + ".crt -days 30 -subj '" + subject + "' && openssl x509 -in " +
                                 name + ".crt -outform DER -out " + name + ".der",
                             &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  std::string import(const std::string& name) {
    return field(env.zcon({"19,1", "1", "raw:129=" + vt::toHex(vt::readText(env.file(name + ".der")))}), "STD_ID u32");
  }
  std::string hashOf(const std::string& name) {
    std::string h = env.sh("python3 " OMB_SOURCE_DIR "/services/vossa/tests/subject_hash.py " + name + ".der");
    return h.substr(0, 8);
  }
  std::string target(const std::string& link) {
    char buf[4096];
    ssize_t n = readlink(env.path("/var/cm/hash_sha1/" + link).c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, size_t(n));
  }
  // The link names, sorted, each followed by a blank.
  std::string links() { return env.sh("ls root/var/cm/hash_sha1 | LC_ALL=C sort | tr '\\n' ' '"); }
  static std::string sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += n + " ";
    return out;
  }
  Env env;
};

TEST_F(VossaTrust, LinksOfOneSubjectStayDense) {
  makeCert("a", "/O=Same/CN=same.example");
  makeCert("b", "/O=Same/CN=same.example");
  makeCert("c", "/CN=other.example");
  ASSERT_EQ(import("a"), "1");
  ASSERT_EQ(import("b"), "2");
  ASSERT_EQ(import("c"), "3");
  std::string h = hashOf("a");
  std::string hc = hashOf("c");
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(target(h + ".0"), env.path("/var/cm/cert/1"));
  EXPECT_EQ(target(h + ".1"), env.path("/var/cm/cert/2"));
  EXPECT_EQ(target(hc + ".0"), env.path("/var/cm/cert/3"));
  // openssl reads the certificate through the link.
  int rc = -1;
  env.sh("openssl x509 -in root/var/cm/hash_sha1/" + h + ".1 -outform DER | cmp - b.der", &rc);
  EXPECT_EQ(rc, 0);

  env.zcon({"19,1", "remove", "u32:STD_ID=1"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(target(h + ".0"), env.path("/var/cm/cert/2"));
  EXPECT_EQ(target(h + ".1"), "");
  EXPECT_NE(env.vossaLog().find("mv symlink "), std::string::npos);

  // Untrusted: no link; trusted again: the next free index.
  env.zcon({"19,1", "setobj", "u32:STD_ID=2", "bool:12=false"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(links(), hc + ".0 ");
  // (A removed id is not given again: the certificate comes back as 4.)
  ASSERT_EQ(import("a"), "4");
  env.zcon({"19,1", "setobj", "u32:STD_ID=2", "bool:12=true"}, &rc);
  EXPECT_EQ(target(h + ".0"), env.path("/var/cm/cert/4"));
  EXPECT_EQ(target(h + ".1"), env.path("/var/cm/cert/2"));

  // The links and their indexes survive a restart; a lost link is made again.
  env.stopVossa();
  unlink(env.path("/var/cm/hash_sha1/" + hc + ".0").c_str());
  env.startVossa();
  EXPECT_EQ(links(), sorted({h + ".0", h + ".1", hc + ".0"}));
  env.zcon({"19,1", "remove", "u32:STD_ID=4"}, &rc);
  EXPECT_EQ(target(h + ".0"), env.path("/var/cm/cert/2"));
  EXPECT_EQ(links(), sorted({h + ".0", hc + ".0"}));
  // The dump shows the links with their targets.
  std::string dump = env.run({env.bin("vossa"), "--dump-store"});
  EXPECT_NE(dump.find("hash_sha1/" + h + ".0 -> /var/cm/cert/2 - "), std::string::npos) << dump;
}

TEST_F(VossaTrust, ChangesWithinASecondGiveOneNotice) {
  makeCert("a", "/CN=a.example");
  makeCert("b", "/CN=b.example");
  std::string watchOut = env.file("watch.out");
  vt::Process watch;
  watch.start({env.bin("zcon"), "--count", "2", "--for", "4", "19,1", "watch", "0x120005"}, {}, watchOut);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(import("a"), "1");
  ASSERT_EQ(import("b"), "2");
  ASSERT_TRUE(vt::waitFor([&] { return !watch.running(); }, 8000));
  std::string notices = vt::readText(watchOut);
  // One notice (the watch ends after its time), carrying the epoch.
  size_t first = notices.find("STD_ID u32 = ");
  ASSERT_NE(first, std::string::npos) << notices;
  EXPECT_EQ(notices.find("STD_ID u32 = ", first + 1), std::string::npos) << notices;
  std::string epoch = vt::readText(env.path("/ram/cert_epoch"));
  ASSERT_EQ(epoch.size(), 8u);
  uint32_t low = 0;
  for (int i = 3; i >= 0; --i) low = low << 8 | uint8_t(epoch[i]);
  EXPECT_EQ(field(notices, "STD_ID u32"), std::to_string(low));
  struct stat st;
  stat(env.path("/ram/cert_epoch").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
