// Import from files (DER, PEM, PKCS#7 and PKCS#12 made by openssl, also in
// its legacy form) and the package directory, and export as PEM and
// PKCS#12, read back by openssl.
#include <sys/stat.h>

#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;
using vt::field;

class VossaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startSeed(0xfeed);
    env.startVossa();
    env.startWorker();  // opens the PKCS#12 files
    env.sh("mkdir -p root/flash/rw/disk root/var/pckg");
  }
  // openssl in the user-file directory.
  std::string inDisk(const std::string& cmd, int* rc = nullptr) {
    return env.sh("cd root/flash/rw/disk && " + cmd, rc);
  }
  // NAME.crt and NAME.key (unencrypted PKCS#8 PEM) in the user files.
  void makeCert(const std::string& name, const std::string& key = "rsa:2048") {
    int rc = -1;
    std::string out = inDisk("openssl req -x509 -newkey " + key + " -nodes -keyout " + name + ".key -out " + name +
                                 ".crt -days 30 -subj '/O=Files/CN=" + name + ".example' 2>&1",
                             &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  // The counters 21 to 26 of an import reply, as "a b c d e f".
  static std::string counters(const std::string& out) {
    std::string s;
    for (const char* k : {"0x15", "0x16", "0x17", "0x18", "0x19", "0x1a"}) {
      if (!s.empty()) s += " ";
      s += field(out, std::string(k) + " u32");
    }
    return s;
  }
  std::string importFile(const std::string& name, const std::string& pass = "") {
    std::vector<std::string> args = {"19,1", "1", "str:10=" + name};
    if (!pass.empty()) args.push_back("str:16=" + pass);
    return env.zcon(args);
  }
  std::string get(unsigned id) { return env.zcon({"19,1", "getobj", "u32:STD_ID=" + std::to_string(id)}); }
  Env env;
};

TEST_F(VossaFiles, ImportsEveryFormat) {
  makeCert("pem");
  makeCert("der");
  makeCert("p7a");
  makeCert("p7b");
  makeCert("p12", "ec -pkeyopt ec_paramgen_curve:P-384");
  makeCert("old");
  makeCert("enc");
  int rc = -1;
  inDisk(
      "cat pem.crt pem.key > both.pem && openssl x509 -in der.crt -outform DER -out der.cer && "
      "openssl crl2pkcs7 -nocrl -certfile p7a.crt -certfile p7b.crt -outform DER -out chain.p7b && "
      "openssl pkcs12 -export -in p12.crt -inkey p12.key -passout pass:secret123 -out new.p12 && "
      "openssl pkcs12 -export -legacy -in old.crt -inkey old.key -passout pass:secret123 -out old.p12 && "
      "openssl pkcs8 -topk8 -in enc.key -passout pass:secret123 -out enc.p8 2>&1",
      &rc);
  ASSERT_EQ(rc, 0);

  struct Case {
    const char* file;
    const char* pass;
    const char* counters;  // 21 imported, 22 keys, 23 PEM files, 24 files, 25 PKCS#12 not opened, 26
  };
  const Case cases[] = {
      {"both.pem", "", "1 1 1 1 0 0"},
      {"both.pem", "", "0 0 1 1 0 0"},  // the same again: nothing new, the key is had
      {"der.cer", "", "1 0 0 1 0 0"},
      {"chain.p7b", "", "2 0 0 1 0 0"},
      {"new.p12", "wrong-pass", "0 0 0 0 1 0"},
      {"new.p12", "secret123", "1 1 0 1 0 0"},
      {"old.p12", "secret123", "1 1 0 1 0 0"},
      {"enc.crt", "", "1 0 1 1 0 0"},
      {"enc.p8", "wrong-pass", "0 0 1 0 0 0"},
      {"enc.p8", "secret123", "0 1 1 1 0 0"},
  };
  for (const Case& c : cases) {
    std::string out = importFile(c.file, c.pass);
    EXPECT_EQ(counters(out), c.counters) << c.file << " " << c.pass << "\n" << out;
  }
  // Named after the file; the keys are where they belong.
  struct Obj {
    unsigned id;
    const char* name;
    const char* hasKey;
    const char* keySize;
  };
  for (const Obj& o :
       {Obj{1, "both.pem_0", "true", "2048"}, Obj{2, "der.cer_0", "false", "2048"},
        Obj{3, "chain.p7b_0", "false", "2048"}, Obj{4, "chain.p7b_1", "false", "2048"},
        Obj{5, "new.p12_0", "true", "715"}, Obj{6, "old.p12_0", "true", "2048"}, Obj{7, "enc.crt_0", "true", "2048"}}) {
    std::string out = get(o.id);
    EXPECT_EQ(field(out, "STD_NAME str"), std::string("\"") + o.name + "\"") << o.id;
    EXPECT_EQ(field(out, "0x5c bool"), o.hasKey) << o.id;
    EXPECT_EQ(field(out, "0x67 u32"), o.keySize) << o.id;
  }
  // A given name, numbered from the second certificate on.
  makeCert("n1");
  makeCert("n2");
  inDisk("cat n1.crt n2.crt > two.pem");
  env.zcon({"19,1", "1", "str:10=two.pem", "str:STD_NAME=pair"});
  EXPECT_EQ(field(get(8), "STD_NAME str"), "\"pair\"");
  EXPECT_EQ(field(get(9), "STD_NAME str"), "\"pair_1\"");

  for (const char* bad : {"../etc/passwd", "/etc/passwd", ""}) {
    std::string out = importFile(bad);
    EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"bad file name\"") << bad;
  }
}

// Iteration counts far beyond any tool's are refused before any key
// derivation runs, wherever they sit (MAC, certificate safe, key bag), and
// the reply says why.
TEST_F(VossaFiles, HostileIterationCountsAreRefused) {
  makeCert("h");
  int rc = -1;
  std::string out = inDisk(
      "openssl pkcs12 -export -in h.crt -inkey h.key -passout pass:pw -out full.p12 && "
      "openssl pkcs12 -export -nomac -in h.crt -inkey h.key -passout pass:pw -out nomac.p12 && "
      "openssl pkcs12 -export -nomac -certpbe NONE -in h.crt -inkey h.key -passout pass:pw -out keyonly.p12 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  struct Case {
    const char* from;
    const char* count;
    const char* which;  // of the counts in file order
  };
  const Case cases[] = {
      {"full.p12", "30000000", "last"},    // the MAC
      {"full.p12", "2147483647", "last"},  // the MAC, minutes of work
      {"nomac.p12", "30000000", "first"},  // the certificate safe
      {"keyonly.p12", "30000000", "all"},  // the shrouded key bag
      {"full.p12", "30000000", "all"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "hostile" + std::to_string(n++) + ".p12";
    out = inDisk(std::string("python3 " OMB_SOURCE_DIR "/services/vossa/tests/p12_iterations.py ") + c.from + " " +
                     name + " " + c.count + " " + c.which,
                 &rc);
    ASSERT_EQ(rc, 0) << out;
    out = importFile(name, "pw");
    EXPECT_EQ(counters(out), "0 0 0 0 1 0") << name << "\n" << out;
    EXPECT_NE(out.find(name + ": iteration count above 1000000"), std::string::npos) << name << "\n" << out;
  }
  // The files as made still open.
  EXPECT_EQ(counters(importFile("full.p12", "pw")), "1 1 0 1 0 0");

  // An encrypted PKCS#8 key in PEM at minutes of key derivation: not read,
  // and the reply comes at once (within the client's time-out).
  out = inDisk(
      "openssl pkcs8 -topk8 -v2 aes256 -in h.key -passout pass:pw -outform DER -out h.p8 && "
      "python3 " OMB_SOURCE_DIR "/services/vossa/tests/p12_iterations.py h.p8 bad.p8 2147483647 all && "
      "(echo '-----BEGIN ENCRYPTED PRIVATE KEY-----'; base64 bad.p8; echo '-----END ENCRYPTED PRIVATE KEY-----') "
      "> bad.pem 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(counters(importFile("bad.pem", "pw")), "0 0 1 0 0 0");
}

// Opening PKCS#12 files is the worker's: while it derives keys for a
// directory of files at the highest accepted count, other commands are
// answered.
TEST_F(VossaFiles, CommandsAreAnsweredWhileAPkcs12FileOpens) {
  makeCert("slow");
  int rc = -1;
  std::string out = inDisk("openssl pkcs12 -export -iter 1000000 -in slow.crt -inkey slow.key -passout pass:pw "
                           "-out slow.p12 2>&1",
                           &rc);
  ASSERT_EQ(rc, 0) << out;
  for (const char* copy : {"a.p12", "b.p12", "c.p12"})
    env.sh(std::string("cp root/flash/rw/disk/slow.p12 root/var/pckg/") + copy);
  size_t from = env.vossaLog().size();
  vt::Process import;
  import.start({env.bin("zcon"), "--timeout", "120000", "19,1", "1", "str:16=pw"}, {}, env.file("import.out"));
  ASSERT_TRUE(env.waitLine(env.file("vossa.log"), "import pkcs12", from)) << env.vossaLog();
  out = env.zcon({"19,1", "getcount"});
  EXPECT_NE(field(out, "STD_COUNT u32"), "") << out;
  EXPECT_TRUE(import.running()) << "the count waited for the import";
  ASSERT_TRUE(vt::waitFor([&] { return !import.running(); }, 120000));
  out = vt::readText(env.file("import.out"));
  EXPECT_EQ(field(out, "0x15 u32"), "1") << out;
  EXPECT_EQ(field(out, "0x19 u32"), "0") << out;
}

TEST_F(VossaFiles, PackageDirectoryMatchesKeysAcrossFiles) {
  makeCert("pk");
  makeCert("lone");
  // The key sorts before its certificate; a hidden file is left alone; a
  // key without certificate is counted.
  env.sh(
      "cp root/flash/rw/disk/pk.key root/var/pckg/a-key.pem && cp root/flash/rw/disk/pk.crt root/var/pckg/b-cert.pem "
      "&& "
      "cp root/flash/rw/disk/lone.crt root/var/pckg/.hidden && cp root/flash/rw/disk/lone.key "
      "root/var/pckg/c-lone.pem");
  std::string out = env.zcon({"19,1", "1", "str:STD_NAME=ignored"});
  // (A file with a key counts as a file something came from.)
  EXPECT_EQ(counters(out), "1 1 3 3 0 1") << out;
  out = get(1);
  EXPECT_EQ(field(out, "STD_NAME str"), "\"b-cert.pem_0\"");
  EXPECT_EQ(field(out, "0x5c bool"), "true");
  EXPECT_EQ(field(env.zcon({"19,1", "getcount"}), "STD_COUNT u32"), "1");
}

TEST_F(VossaFiles, ExportsReadBackByOpenssl) {
  makeCert("rsa");
  makeCert("ec", "ec -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_EQ(counters(importFile("rsa.crt")), "1 0 1 1 0 0");
  ASSERT_EQ(counters(importFile("rsa.key")), "0 1 1 1 0 0");
  ASSERT_EQ(counters(importFile("ec.crt")), "1 0 1 1 0 0");
  ASSERT_EQ(counters(importFile("ec.key")), "0 1 1 1 0 0");
  int rc = -1;

  std::string out = env.zcon({"19,1", "5", "u32:STD_ID=1", "str:16=short77"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"If used, passphrase must be at least 8 chars long!\"");
  // Without a passphrase only the certificate leaves.
  env.zcon({"19,1", "5", "u32:STD_ID=1", "str:STD_NAME=plain"}, &rc);
  EXPECT_EQ(rc, 0);
  inDisk("test -f plain.crt && ! test -e plain.key && openssl x509 -in plain.crt -noout -subject | grep -q rsa.example",
         &rc);
  EXPECT_EQ(rc, 0);

  struct Case {
    unsigned id;
    const char* tool;
  };
  for (const Case& c : {Case{1, "rsa"}, Case{2, "ec"}}) {
    SCOPED_TRACE(c.tool);
    env.zcon({"19,1", "5", "u32:STD_ID=" + std::to_string(c.id), "str:16=pass-phrase"}, &rc);
    EXPECT_EQ(rc, 0);
    std::string base = std::string("cert_export_") + c.tool + ".crt_0";
    std::string key = vt::readText(env.path("/flash/rw/disk/" + base + ".key"));
    EXPECT_NE(key.find("Proc-Type: 4,ENCRYPTED"), std::string::npos) << key;
    EXPECT_NE(key.find("DEK-Info: AES-256-CBC,"), std::string::npos) << key;
    // The exported key is the imported one.
    std::string cmp = inDisk(std::string("openssl ") + c.tool + " -in '" + base +
                                 ".key' -passin pass:pass-phrase -pubout 2>/dev/null > a.pub && openssl pkey -in " +
                                 c.tool + ".key -pubout > b.pub && cmp a.pub b.pub && " + "openssl " + c.tool +
                                 " -in '" + base + ".key' -passin pass:wrong-phrase -noout 2>/dev/null; test $? -ne 0",
                             &rc);
    EXPECT_EQ(rc, 0) << cmp;
    struct stat st = {};
    EXPECT_EQ(stat(env.path("/flash/rw/disk/" + base + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // PKCS#12 with the key: cert bags under pbeWithSHA1And3-KeyTripleDES-CBC,
  // the key bag under the library default (PBES2, AES-256).
  env.zcon({"19,1", "5", "u32:STD_ID=2", "str:16=pass-phrase", "bool:0=true", "str:STD_NAME=both"}, &rc);
  EXPECT_EQ(rc, 0);
  std::string info = inDisk("openssl pkcs12 -info -in both.p12 -passin pass:pass-phrase -nodes 2>&1", &rc);
  EXPECT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << info;
  EXPECT_NE(info.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC"), std::string::npos) << info;
  EXPECT_EQ(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << info;
  EXPECT_NE(info.find("friendlyName: ec.crt_0"), std::string::npos) << info;
  inDisk(
      "openssl pkcs12 -in both.p12 -passin pass:pass-phrase -nocerts -nodes | openssl pkey -pubout > p.pub && "
      "openssl pkey -in ec.key -pubout > q.pub && cmp p.pub q.pub",
      &rc);
  EXPECT_EQ(rc, 0);
  // Without a passphrase: no key in it.
  env.zcon({"19,1", "5", "u32:STD_ID=1", "bool:0=true", "str:STD_NAME=nokey"}, &rc);
  EXPECT_EQ(rc, 0);
  info = inDisk("openssl pkcs12 -info -in nokey.p12 -passin pass: -nodes 2>&1", &rc);
  EXPECT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("BEGIN CERTIFICATE"), std::string::npos) << info;
  EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << info;
  EXPECT_EQ(info.find("PRIVATE KEY"), std::string::npos) << info;

  // Refusals.
  env.zcon({"19,1", "add", "str:113=tpl"});
  out = env.zcon({"19,1", "5", "u32:STD_ID=3"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"Templates are not exportable!\"");
  out = env.zcon({"19,1", "5", "u32:STD_ID=9"});
  EXPECT_NE(out.find("ERR_NOTFOUND"), std::string::npos);
  out = env.zcon({"19,1", "5", "u32:STD_ID=1", "str:STD_NAME=../../escape", "bool:0=true"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"Unable to open output file\"");
  out = env.zcon({"19,1", "5", "u32:STD_ID=1", "str:STD_NAME=/tmp/escape"}, &rc);
  EXPECT_NE(out.find("ERR_FAILED"), std::string::npos) << out;
  EXPECT_NE(access("/tmp/escape.crt", F_OK), 0);
  // Export needs policy 0x4040.
  out = env.zcon({"19,1", "5", "u32:STD_ID=1", "u32:SYS_POLICY=0x40"});
  EXPECT_NE(out.find("ERR_INUSE"), std::string::npos) << out;
}

}  // namespace
