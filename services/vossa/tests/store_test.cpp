// The certificate store [19,1]: templates and their checks, certificates
// imported as DER with their keys, and the hand-out of a certificate with
// its key at rest to the system's services (command 3), checked with the
// openssl command.
#include <sys/stat.h>

#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;
using vt::field;

class VossaStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startSeed(0xc0ffee);
    env.startVossa();
  }
  std::string zcon(const std::vector<std::string>& args, int* rc = nullptr) { return env.zcon(args, rc); }
  // A self-signed certificate and its key made by openssl: NAME.der (DER
  // certificate), NAME.key.der (PKCS#1 or SEC 1 key).
  void makeCert(const std::string& name, const std::string& keyType, const std::string& extra = "") {
    std::string keyArgs = keyType == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    int rc = -1;
    std::string out = env.sh("openssl req -x509 " + keyArgs + " -nodes -keyout " + name + ".pem -out " + name +
                                 ".crt -days 30 -subj '/C=DE/O=Test Org/CN=" + name + ".example' " + extra +
                                 " && openssl x509 -in " + name + ".crt -outform DER -out " + name +
                                 ".der && openssl " + keyType + (keyType == "rsa" ? " -traditional" : "") + " -in " +
                                 name + ".pem -outform DER -out " + name + ".key.der",
                             &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  std::string hexOf(const std::string& file) { return vt::toHex(vt::readText(env.file(file))); }
  // Imports NAME.der, with NAME.key.der when withKey; returns the reply.
  std::string import(const std::string& name, bool withKey, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"19,1", "1", "raw:129=" + hexOf(name + ".der")};
    if (withKey) args.push_back("raw:143=" + hexOf(name + ".key.der"));
    args.insert(args.end(), more.begin(), more.end());
    return zcon(args);
  }
  // The bytes of string key 16 in a command 3 reply ("" when absent); zcon
  // prints strings quoted with \\, \", \n, \t and \u00XX escapes.
  static std::string objectKeyOf(const std::string& out) {
    std::string tag = "0x10 str = \"";
    size_t at = out.find(tag);
    if (at == std::string::npos) return "";
    std::string bytes;
    for (size_t i = at + tag.size(); i < out.size() && out[i] != '"'; ++i) {
      if (out[i] != '\\') {
        bytes += out[i];
        continue;
      }
      char e = out[++i];
      if (e == 'n')
        bytes += '\n';
      else if (e == 't')
        bytes += '\t';
      else if (e == 'u') {
        bytes += char(std::stoi(out.substr(i + 1, 4), nullptr, 16));
        i += 4;
      } else {
        bytes += e;
      }
    }
    return bytes;
  }
  // RC4 over HEX with the key (python3-cryptography); the result as hex.
  std::string rc4(const std::string& key, const std::string& hex) {
    vt::writeText(env.file("enc.bin"), vt::fromHex(hex));
    int rc = -1;
    std::string out = env.sh(
        "python3 " OMB_SOURCE_DIR "/services/vossa/tests/rc4.py " + vt::toHex(key) + " enc.bin dec.bin 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    return hexOf("dec.bin");
  }
  Env env;
};

TEST_F(VossaStore, TemplateChecks) {
  struct Case {
    std::vector<std::string> fields;
    const char* error;  // "" = accepted
  };
  const std::string long65(65, 'x');
  const Case cases[] = {
      {{}, "At least one field specifying certificate name must be set!"},
      {{"str:108=USA", "str:113=a"}, "country length must be 2"},
      {{"str:113=" + long65}, "common name is limited to 64 symbols"},
      {{"str:111=" + long65}, "organization name is limited to 64 symbols"},
      {{"str:112=" + std::string(33, 'u')}, "unit name is limited to 32 symbols"},
      {{"str:109=" + std::string(129, 's')}, "state name is limited to 128 symbols"},
      {{"str:110=" + std::string(129, 'l')}, "locality name is limited to 128 symbols"},
      {{"str:113=a", "str:115=abc"}, "challange-password length must be between 4 and 20"},
      {{"str:113=a", "u32:103=512"}, "key-size must be at least 1024 bits"},
      {{"str:113=a", "u32:103=415", "u32:133=4"}, "MD5 is not compatible with EC certificates"},
      {{"msg[]:132={u32:127=3,str:124=" + long65 + "}"}, "email address is limited to 64 symbols"},
      {{"msg[]:132={u32:127=2,str:124=" + std::string(254, 'd') + "}"}, "DNS address is limited to 253 symbols"},
      {{"str:113=ok.example", "str:115=abcd"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"19,1", "add"};
    args.insert(args.end(), c.fields.begin(), c.fields.end());
    std::string out = zcon(args);
    if (*c.error)
      EXPECT_EQ(field(out, "SYS_ERRSTR str"), std::string("\"") + c.error + "\"") << c.fields.size();
    else
      EXPECT_EQ(field(out, "STD_ID u32"), "1") << out;
  }
  // Named after its common name, with the template usage; the challenge
  // password is never kept.
  std::string t = zcon({"19,1", "getobj", "u32:STD_ID=1"});
  EXPECT_EQ(field(t, "STD_NAME str"), "\"ok.example\"");
  EXPECT_EQ(field(t, "0x25 u32"), "16");
  EXPECT_EQ(field(t, "0x7b u32"), "3221225581");
  EXPECT_EQ(field(t, "0x73 str"), "");
  EXPECT_EQ(field(t, "0x67 u32"), "2048");

  std::string out = zcon({"19,1", "add", "str:113=ok.example"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"Name exists, please choose another!\"");
  // A curve in 103 makes an EC template; a name from the alternative name.
  out = zcon({"19,1", "add", "u32:103=715", "msg[]:132={u32:127=2,str:124=alt.example}"});
  EXPECT_EQ(field(out, "STD_ID u32"), "2") << out;
  t = zcon({"19,1", "getobj", "u32:STD_ID=2"});
  EXPECT_EQ(field(t, "STD_NAME str"), "\"alt.example\"");
  EXPECT_EQ(field(t, "0x67 u32"), "715");
  EXPECT_EQ(field(t, "0x87 u32"), "3");

  // Set: name rules, then the limits again.
  out = zcon({"19,1", "setobj", "u32:STD_ID=2", "str:STD_NAME="});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"name must be set!\"");
  out = zcon({"19,1", "setobj", "u32:STD_ID=2", "str:STD_NAME=ok.example"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"name must be unique!\"");
  out = zcon({"19,1", "setobj", "u32:STD_ID=2", "u32:103=100"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"key-size must be at least 1024 bits\"");
  out = zcon({"19,1", "setobj", "u32:STD_ID=9", "str:STD_NAME=x"});
  EXPECT_NE(out.find("ERR_NOTFOUND"), std::string::npos);
  int rc = -1;
  zcon({"19,1", "setobj", "u32:STD_ID=2", "str:STD_NAME=renamed", "u32:103=2048"}, &rc);
  EXPECT_EQ(rc, 0);
  t = zcon({"19,1", "getobj", "u32:STD_ID=2"});
  EXPECT_EQ(field(t, "STD_NAME str"), "\"renamed\"");
  EXPECT_EQ(field(t, "0x67 u32"), "2048");
  EXPECT_EQ(field(t, "0x87 u32"), "1");

  // Templates survive a restart.
  env.stopVossa();
  env.startVossa();
  EXPECT_EQ(field(zcon({"19,1", "getobj", "u32:STD_ID=2"}), "STD_NAME str"), "\"renamed\"");
  zcon({"19,1", "remove", "u32:STD_ID=1"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(field(zcon({"19,1", "getcount"}), "STD_COUNT u32"), "1");
}

TEST_F(VossaStore, ImportedCertificateAndKeyGoToSystemCallersOnly) {
  for (const char* type : {"rsa", "ec"}) {
    SCOPED_TRACE(type);
    std::string name = std::string("imp") + type;
    makeCert(name, type);
    std::string out = import(name, true);
    std::string id = field(out, "STD_ID u32");
    ASSERT_FALSE(id.empty()) << out;

    std::string obj = zcon({"19,1", "getobj", "u32:STD_ID=" + id});
    EXPECT_EQ(field(obj, "STD_NAME str"), "\"" + name + ".example\"");
    EXPECT_EQ(field(obj, "0x25 u32"), "1");
    EXPECT_EQ(field(obj, "0x5c bool"), "true");  // has a key
    EXPECT_EQ(field(obj, "0x87 u32"), std::string(type) == "rsa" ? "1" : "3");
    EXPECT_EQ(field(obj, "0x67 u32"), std::string(type) == "rsa" ? "2048" : "415");
    EXPECT_EQ(field(obj, "0x85 u32"), "672");
    EXPECT_EQ(field(obj, "0x6f str"), "\"Test Org\"");
    // No reply form a user may ask for carries the key or the certificate.
    for (const char* flags : {"5", "0x10005", "0x80000005", "0x10000"}) {
      std::string f = zcon({"19,1", "getobj", "u32:STD_ID=" + id, std::string("u32:STD_FLAGS=") + flags});
      EXPECT_EQ(f.find("0x8f raw"), std::string::npos) << flags;
      EXPECT_EQ(f.find("0x81 raw"), std::string::npos) << flags;
    }
    // The fingerprint is the SHA-256 of the DER, as openssl computes it.
    std::string fp = env.sh("openssl x509 -inform DER -in " + name + ".der -noout -fingerprint -sha256");
    std::string hex;
    for (char c : fp.substr(fp.find('=') + 1))
      if (isxdigit(c)) hex += char(tolower(c));
    EXPECT_EQ(field(obj, "0x8c str"), "\"" + hex + "\"");

    // A request that is not the system's gets an access error and no key.
    out = zcon({"19,1", "3", "u32:STD_ID=" + id, "u32:SYS_POLICY=0x7fffffff"});
    EXPECT_NE(out.find("ERR_INUSE"), std::string::npos) << out;
    EXPECT_EQ(out.find("0x8f"), std::string::npos);

    out = zcon({"19,1", "3", "u32:STD_ID=" + id});
    EXPECT_EQ(field(out, "0x81 raw"), hexOf(name + ".der"));
    std::string key = objectKeyOf(out);
    ASSERT_EQ(key.size(), 20u);
    std::string stored = field(out, "0x8f raw");
    ASSERT_FALSE(stored.empty());
    EXPECT_NE(stored, hexOf(name + ".key.der"));
    EXPECT_EQ(rc4(key, stored), hexOf(name + ".key.der"));
  }
  // Each object has its own key.
  std::string k1 = objectKeyOf(zcon({"19,1", "3", "u32:STD_ID=1"}));
  std::string k2 = objectKeyOf(zcon({"19,1", "3", "u32:STD_ID=2"}));
  EXPECT_NE(k1, k2);

  // After a restart (the seed from its file) the key still opens.
  env.stopVossa();
  env.startVossa();
  std::string out = zcon({"19,1", "3", "u32:STD_ID=1"});
  EXPECT_EQ(objectKeyOf(out), k1);
  EXPECT_EQ(rc4(k1, field(out, "0x8f raw")), hexOf("imprsa.key.der"));
  EXPECT_EQ(env.seedLog(), "get\n");

  out = zcon({"19,1", "3", "u32:STD_ID=77"});
  EXPECT_NE(out.find("ERR_NOTFOUND"), std::string::npos) << out;
}

// The id of a removed object never comes back, not even after a restart:
// a key at rest is keyed by its object's id among other inputs, and a new
// key under an old id would repeat the old keystream.
TEST_F(VossaStore, RemovedIdsAreNotGivenAgain) {
  std::vector<std::string> ids, keys;
  auto addRemove = [&](const std::string& name) {
    makeCert(name, "ec");
    std::string out = import(name, true);
    std::string id = field(out, "STD_ID u32");
    ASSERT_FALSE(id.empty()) << out;
    ids.push_back(id);
    keys.push_back(objectKeyOf(zcon({"19,1", "3", "u32:STD_ID=" + id})));
    int rc = -1;
    zcon({"19,1", "remove", "u32:STD_ID=" + id}, &rc);
    ASSERT_EQ(rc, 0);
  };
  addRemove("first");
  addRemove("second");
  env.stopVossa();
  env.startVossa();
  addRemove("third");
  // A template does not take a removed id either.
  std::string tpl = field(zcon({"19,1", "add", "str:113=tpl"}), "STD_ID u32");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  for (const std::string& id : ids) EXPECT_NE(tpl, id);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
}

TEST_F(VossaStore, CertificateFileAndTemplateWithoutKey) {
  makeCert("plain", "rsa");
  std::string id = field(import("plain", false), "STD_ID u32");
  ASSERT_EQ(id, "1");
  // Command 3 on a certificate without key: the certificate, no key to open.
  std::string out = zcon({"19,1", "3", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "0x81 raw"), hexOf("plain.der"));
  EXPECT_EQ(field(out, "0x8f raw"), "");
  EXPECT_EQ(objectKeyOf(out), "");
  zcon({"19,1", "add", "str:113=tpl"});
  out = zcon({"19,1", "3", "u32:STD_ID=2"});
  EXPECT_EQ(out.find("0x10 str"), std::string::npos) << out;

  // /var/cm/cert/<hex id> is the certificate in PEM, as openssl reads it.
  int rc = -1;
  std::string diff = env.sh("openssl x509 -in root/var/cm/cert/1 -outform DER | cmp - plain.der", &rc);
  EXPECT_EQ(rc, 0) << diff;
  struct stat st;
  EXPECT_EQ(stat(env.path("/zelu/store/vossa").c_str(), &st), 0);

  // The same DER again imports nothing; then its key can still come.
  out = import("plain", false);
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"certificate import failed\"");
  out = import("plain", true);
  EXPECT_EQ(field(out, "STD_ID u32"), "1") << out;
  out = import("plain", true, {"str:STD_NAME=plain.example"});
  EXPECT_NE(out.find("ERR_EXISTS"), std::string::npos) << out;
  EXPECT_EQ(field(out, "STD_ID u32"), "1");

  // Only the name and the trusted flag of a certificate change.
  out = zcon({"19,1", "setobj", "u32:STD_ID=1", "str:113=other"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"trying to change read only certificate parameter!\"");
  zcon({"19,1", "setobj", "u32:STD_ID=1", "str:STD_NAME=web", "bool:12=false"}, &rc);
  EXPECT_EQ(rc, 0);
  out = zcon({"19,1", "getobj", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "STD_NAME str"), "\"web\"");
  EXPECT_EQ(field(out, "0xc bool"), "false");
  EXPECT_EQ(field(out, "0x71 str"), "\"plain.example\"");
  zcon({"19,1", "remove", "u32:STD_ID=1"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(stat(env.path("/var/cm/cert/1").c_str(), &st), 0);
}

TEST_F(VossaStore, ImportFailures) {
  makeCert("a", "rsa");
  makeCert("b", "rsa");
  std::string out = zcon({"19,1", "1", "raw:129=3003020100"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"certificate import failed\"");
  out = zcon({"19,1", "1", "raw:129=" + hexOf("a.der"), "raw:143=300100"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"bad key der data\"");
  // The key of b does not belong to a, and goes to no other certificate.
  out = zcon({"19,1", "1", "raw:129=" + hexOf("b.der")});
  EXPECT_EQ(field(out, "STD_ID u32"), "2") << out;
  out = zcon({"19,1", "1", "raw:129=" + hexOf("a.der"), "raw:143=" + hexOf("b.key.der")});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"key import failed\"");
  EXPECT_EQ(field(zcon({"19,1", "getobj", "u32:STD_ID=2"}), "0x5c bool"), "false");
  // Files are looked up among the user files only.
  out = zcon({"19,1", "1", "str:10=../../etc/passwd"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"bad file name\"");
  out = zcon({"19,1", "1", "str:10=/etc/passwd"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"bad file name\"");
}

TEST_F(VossaStore, ACertificateWithKeyCertSignAndItsKeyIsACa) {
  makeCert("ca", "ec", "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  std::string out = import("ca", true);
  ASSERT_EQ(field(out, "STD_ID u32"), "1") << out;
  out = zcon({"19,1", "getobj", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "0x25 u32"), "2");
  EXPECT_EQ(field(out, "0xfb bool"), "true");
  EXPECT_EQ(field(out, "0x7b u32"), "96");  // keyCertSign | cRLSign
  EXPECT_NE(env.vossaLog().find("ca imported"), std::string::npos);
}

TEST_F(VossaStore, SameKeyIdentifierWithAnotherKeyIsAnotherCertificate) {
  const std::string skid = "-addext subjectKeyIdentifier=0102030405060708090a0b0c0d0e0f1011121314";
  makeCert("first", "rsa", skid);
  makeCert("second", "rsa", skid);
  ASSERT_EQ(field(import("first", true), "STD_ID u32"), "1");
  ASSERT_EQ(field(import("second", false), "STD_ID u32"), "2");
  // The first keeps its certificate, and its key still matches it.
  std::string out = zcon({"19,1", "3", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "0x81 raw"), hexOf("first.der"));
  EXPECT_EQ(rc4(objectKeyOf(out), field(out, "0x8f raw")), hexOf("first.key.der"));

  // A renewed certificate over the same key replaces the stored one.
  int rc = -1;
  env.sh("openssl req -x509 -key first.pem -out renewed.crt -days 60 -subj '/CN=first.example' " + skid +
             " && openssl x509 -in renewed.crt -outform DER -out renewed.der",
         &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(field(import("renewed", false), "STD_ID u32"), "1");
  out = zcon({"19,1", "3", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "0x81 raw"), hexOf("renewed.der"));
  EXPECT_EQ(rc4(objectKeyOf(out), field(out, "0x8f raw")), hexOf("first.key.der"));
  EXPECT_EQ(field(zcon({"19,1", "getcount"}), "STD_COUNT u32"), "2");
}

TEST_F(VossaStore, SmallCommands) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"7"}, "no PIN specefied!"},
      {{"8", "str:36=123"}, "PIN must be at least 4 digits long!"},
      {{"7", "str:36=" + std::string(21, '1')}, "PIN must be at most 20 digits long!"},
      {{"8", "str:36=1234"}, ""},
      {{"10", "u32:STD_ID=5"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"19,1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int rc = -1;
    std::string out = zcon(args, &rc);
    if (*c.error)
      EXPECT_EQ(field(out, "SYS_ERRSTR str"), std::string("\"") + c.error + "\"") << c.args[0];
    else
      EXPECT_EQ(rc, 0) << out;
  }
  std::string out = zcon({"19,1", "11", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "0x25 str"), "\"done\"");
  EXPECT_EQ(field(out, "STD_FINAL bool"), "true");
  out = zcon({"19,1", "0x77"});
  EXPECT_NE(out.find("ERR_NOTIMP"), std::string::npos);
  EXPECT_NE(env.vossaLog().find("notimp: 77"), std::string::npos);
  // Commands 1 and 7 to 12 need policy bit 0x80.
  out = zcon({"19,1", "7", "str:36=1234", "u32:SYS_POLICY=0x7f"});
  EXPECT_NE(out.find("ERR_INUSE"), std::string::npos) << out;
}

}  // namespace

// The files below /var/cm/cert follow the store: after a crash that left a
// file cut short or empty (written, renamed, not yet on disk) and a
// temporary file behind, the restart rewrites them from the store. The
// lookup by fingerprint follows removals, new imports and restarts.
TEST_F(VossaStore, CertificateFilesAndLookupsFollowTheStore) {
  makeCert("one", "ec");
  makeCert("two", "rsa");
  ASSERT_EQ(field(import("one", false), "STD_ID u32"), "1");
  ASSERT_EQ(field(import("two", false), "STD_ID u32"), "2");
  env.vossa.kill9();
  std::string one = vt::readText(env.path("/var/cm/cert/1"));
  ASSERT_GT(one.size(), 100u);
  vt::writeText(env.path("/var/cm/cert/1"), one.substr(0, one.size() / 2));
  vt::writeText(env.path("/var/cm/cert/2"), "");
  vt::writeText(env.path("/var/cm/cert/2.tmp"), one);
  env.startVossa();
  int rc = -1;
  std::string out = env.sh("openssl x509 -in root/var/cm/cert/1 -outform DER | cmp - one.der && "
                           "openssl x509 -in root/var/cm/cert/2 -outform DER | cmp - two.der",
                           &rc);
  EXPECT_EQ(rc, 0) << out;
  struct stat st;
  EXPECT_NE(stat(env.path("/var/cm/cert/2.tmp").c_str(), &st), 0);

  // Removed, the certificate imports again under a new id; then it exists.
  zcon({"19,1", "remove", "u32:STD_ID=1"}, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(field(import("one", false), "STD_ID u32"), "3");
  EXPECT_EQ(field(import("one", false), "SYS_ERRSTR str"), "\"certificate import failed\"");
  env.stopVossa();
  env.startVossa();
  EXPECT_EQ(field(import("one", false), "SYS_ERRSTR str"), "\"certificate import failed\"");
  EXPECT_EQ(field(import("two", false), "SYS_ERRSTR str"), "\"certificate import failed\"");
  out = env.sh("openssl x509 -in root/var/cm/cert/3 -outform DER | cmp - one.der", &rc);
  EXPECT_EQ(rc, 0) << out;
}
