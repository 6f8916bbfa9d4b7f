// The program's modes and start-up: the store dump, the key-generation
// worker, the device seed and the settings record.
#include <sys/stat.h>

#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;

TEST(VossaDump, EmptyDirectoryPrintsNothing) {
  Env env;
  // The directory is there but empty, so this checks the dump of an empty store, not of a missing
  // one. rc starts at -1 in these tests, so a run that reports no exit status fails the check for
  // 0.
  env.sh("mkdir -p root/var/cm");
  int rc = -1;
  std::string out = env.run({env.bin("vossa"), "--dump-store"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
}

TEST(VossaDump, ListsSortedWithLinkTargetsAndSizes) {
  Env env;
  // One entry for each form of line: directories, plain files (12345 is 5 bytes, abc is 3), a link
  // that resolves and one that dangles. The relative link ../cert/1a must come out as the full
  // path /var/cm/cert/1a with the target's size, 5; the dangling one shows no target and size 0.
  env.sh(
      "mkdir -p root/var/cm/cert root/var/cm/hash_sha1 && printf 12345 > root/var/cm/cert/1a && "
      "printf abc > root/var/cm/seed && ln -s ../cert/1a root/var/cm/hash_sha1/0badf00d.0 && "
      "ln -s ../cert/none root/var/cm/hash_sha1/0badf00d.1");
  // The dump comes first, whatever the program is called.
  for (const char* prog : {"vossa", "vossa-worker"}) {
    int rc = -1;
    // The extra argument must not change the output, nor may the name vossa-worker lead to the
    // worker's mode.
    std::string out = env.run({env.bin(prog), "--dump-store", "ignored"}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out,
              "cert - 4096\n"
              "cert/1a - 5\n"
              "hash_sha1 - 4096\n"
              "hash_sha1/0badf00d.0 -> /var/cm/cert/1a - 5\n"
              "hash_sha1/0badf00d.1 - 0\n"
              "seed - 3\n")
        << prog;
  }
  // Neither the main service (19) nor the worker (75) may have come up on the bus during a dump.
  EXPECT_FALSE(env.socketUp(19));
  EXPECT_FALSE(env.socketUp(75));
}

// Three starts share one directory and one seed log. The log only grows, so its text after each
// start tells whether that start asked the device again.
TEST(VossaSeed, AskedOnceThenKeptInAPrivateFile) {
  Env env;
  env.startSeed(0x12345678);
  env.startVossa();
  EXPECT_EQ(env.seedLog(), "get\n");
  struct stat st;
  ASSERT_EQ(stat(env.path("/var/cm/seed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
  stat(env.path("/var/cm").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file holds the seed scrambled, not as it came.
  std::string bytes = vt::readText(env.path("/var/cm/seed"));
  // 0x12345678 in little-endian order is 78 56 34 12, the plain form the file must not have.
  EXPECT_NE(bytes, std::string("\x78\x56\x34\x12", 4));
  env.stopVossa();

  // The log still holds a single get, so this start took the seed from the file.
  env.startVossa();
  EXPECT_EQ(env.seedLog(), "get\n");
  env.stopVossa();

  unlink(env.path("/var/cm/seed").c_str());
  env.startVossa();
  EXPECT_EQ(env.seedLog(), "get\nget\n");
  // The same device seed must give the same four bytes again, so the scrambling may not depend on
  // anything that changes between starts.
  EXPECT_EQ(vt::readText(env.path("/var/cm/seed")), bytes);
}

TEST(VossaSeed, WiderModeOfAnOldFileIsNarrowedWhenRewritten) {
  Env env;
  // Two bytes instead of four make the file short. A mode passed to open applies only when the
  // file is created, so a file that already exists with 664 shows whether the rewrite narrows it.
  env.sh("mkdir -p root/var/cm && printf ab > root/var/cm/seed && chmod 664 root/var/cm/seed");
  env.startSeed(7);
  env.startVossa();
  // A short file counts as missing.
  EXPECT_EQ(env.seedLog(), "get\n");
  struct stat st;
  ASSERT_EQ(stat(env.path("/var/cm/seed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
}

TEST(VossaSeed, NoDeviceServiceStillStarts) {
  Env env;
  // startSeed is left out on purpose: the service must still answer on the bus, and a seed file
  // must exist even though no device gave a value.
  env.startVossa();
  EXPECT_NE(env.zcon({"19,13", "get"}).find("0x3 u32 = 1"), std::string::npos);
  struct stat st;
  EXPECT_EQ(stat(env.path("/var/cm/seed").c_str(), &st), 0);
}

TEST(VossaSettings, DefaultsAndChangesSurviveARestart) {
  Env env;
  env.startVossa();
  std::string out = env.zcon({"19,13", "get"});
  EXPECT_NE(out.find("0x1 bool = false\n0x2 bool = false\n0x3 u32 = 1"), std::string::npos) << out;
  int rc = -1;
  // Both values move away from their defaults, and 0 for entry 3 must be kept as a set value
  // instead of falling back to 1. Entry 1 is not sent and has to stay false.
  env.zcon({"19,13", "set", "bool:2=true", "u32:3=0"}, &rc);
  EXPECT_EQ(rc, 0);
  env.stopVossa();
  env.startVossa();
  out = env.zcon({"19,13", "get"});
  EXPECT_NE(out.find("0x1 bool = false\n0x2 bool = true\n0x3 u32 = 0"), std::string::npos) << out;
  // The empty handler answers with the bus library's defaults.
  out = env.zcon({"19,10", "5"});
  EXPECT_NE(out.find("ERR_NOTIMP"), std::string::npos) << out;
}

// --- the key-generation worker ---

class VossaWorker : public ::testing::Test {
 protected:
  // Only the worker runs here, without the main service or a device seed, so key generation has to
  // work on its own.
  void SetUp() override { env.startWorker(); }
  // 202 of a reply, written to a file for openssl; "" when absent.
  std::string keyFile(const std::string& out, const std::string& name) {
    // The console prints ids in hex, so 202 appears as 0xca. Callers assert that the returned name
    // is not empty before they hand the file to openssl.
    std::string hex = vt::field(out, "0xca raw");
    if (hex.empty()) return "";
    vt::writeText(env.file(name), vt::fromHex(hex));
    return name;
  }
  Env env;
};

TEST_F(VossaWorker, ServesOnlyKeyGeneration) {
  EXPECT_TRUE(env.socketUp(75));
  EXPECT_FALSE(env.socketUp(19));
  // Two kinds of refusal: 75 has no handler 1, hence ERR_NOPATH, while handler 8 exists but does
  // not know command 9, hence ERR_NOTIMP.
  std::string out = env.zcon({"75,1", "get"});
  EXPECT_NE(out.find("ERR_NOPATH"), std::string::npos) << out;
  out = env.zcon({"75,8", "9"});
  EXPECT_NE(out.find("ERR_NOTIMP"), std::string::npos) << out;
  EXPECT_NE(vt::readText(env.dir + "/worker.log").find("worker \n"), std::string::npos);
}

TEST_F(VossaWorker, RsaKeysAreCheckedByOpenssl) {
  int rc = -1;
  std::string key = keyFile(env.zcon({"75,8", "2", "u32:103=1024"}), "rsa.der");
  ASSERT_FALSE(key.empty());
  std::string text = env.sh("openssl rsa -inform DER -in rsa.der -check -noout -text", &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Private-Key: (1024 bit, 2 primes)"), std::string::npos) << text;
  EXPECT_NE(text.find("publicExponent: 65537"), std::string::npos) << text;
  EXPECT_NE(text.find("RSA key ok"), std::string::npos) << text;
  // Command 1 without a key also makes one (2048 bits by default).
  key = keyFile(env.zcon({"75,8", "1"}), "rsa2.der");
  ASSERT_FALSE(key.empty());
  text = env.sh("openssl rsa -inform DER -in rsa2.der -noout -text", &rc);
  EXPECT_NE(text.find("Private-Key: (2048 bit"), std::string::npos) << text;
}

TEST_F(VossaWorker, EcKeysOnTheNamedCurves) {
  struct Case {
    const char* param;
    const char* curve;
  };
  // Entry 103 selects the kind of key as well as its size: 1024 gave an RSA key of that many bits,
  // while these three numbers each name a curve.
  for (const Case& c : {Case{"415", "prime256v1"}, Case{"715", "secp384r1"}, Case{"716", "secp521r1"}}) {
    std::string key = keyFile(env.zcon({"75,8", "2", std::string("u32:103=") + c.param}), "ec.der");
    ASSERT_FALSE(key.empty()) << c.param;
    int rc = -1;
    // openssl ec writes its validity line to standard error, so both streams are merged for the
    // search below.
    std::string text = env.sh("openssl ec -inform DER -in ec.der -check -noout -text 2>&1", &rc);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find(std::string("ASN1 OID: ") + c.curve), std::string::npos) << text;
    EXPECT_NE(text.find("EC Key valid"), std::string::npos) << text;
  }
  // 512 is taken neither as an RSA size nor as a curve. The error text differs by command, so both
  // are tried.
  std::string out = env.zcon({"75,8", "2", "u32:103=512"});
  EXPECT_NE(out.find("failed to generate private key"), std::string::npos) << out;
  out = env.zcon({"75,8", "1", "u32:103=512"});
  EXPECT_NE(out.find("failed to generate key"), std::string::npos) << out;
}

TEST_F(VossaWorker, ChecksAGivenKey) {
  int rc = -1;
  env.sh(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem && "
      "openssl ec -in k.pem -outform DER -out k.der",
      &rc);
  ASSERT_EQ(rc, 0);
  std::string der = vt::toHex(vt::readText(env.file("k.der")));
  std::string out = env.zcon({"75,8", "1", "raw:202=" + der}, &rc);
  EXPECT_EQ(rc, 0) << out;
  // A key that passes the check is not sent back; 202 is in the reply of command 1 only when the
  // worker made the key itself.
  EXPECT_EQ(vt::field(out, "0xca raw"), "");
  // Two hex digits are one byte, so the DER loses its last byte and its outer length promises more
  // than is there.
  out = env.zcon({"75,8", "1", "raw:202=" + der.substr(0, der.size() - 2)});
  EXPECT_NE(out.find("bad key provided"), std::string::npos) << out;
}

}  // namespace
