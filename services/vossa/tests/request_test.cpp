// Certificate requests with keys from the worker: request and key files
// from a template (command 6) and a request with its encrypted key in the
// reply (command 2), checked with openssl req -verify.
#include <sys/stat.h>

#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;
using vt::field;

class VossaRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startSeed(0x7e9);
    env.startWorker();
    env.startVossa();
    // The files of command 6 land in this directory, so it has to exist before a test sends that
    // command.
    env.sh("mkdir -p root/flash/rw/disk");
  }
  // Runs a command inside the directory that receives the files, so tests can use bare file names;
  // a failed cd also shows up in rc.
  std::string disk(const std::string& cmd, int* rc = nullptr) { return env.sh("cd root/flash/rw/disk && " + cmd, rc); }
  Env env;
};

TEST_F(VossaRequest, FilesFromATemplate) {
  // The first record of a fresh store gets id 1, which later commands rely on. 0x80000005 has bits
  // 0, 2 and 31 set, and three usages are expected in the request below. In list 132, 127=2 marks
  // a DNS name and 127=3 an email address.
  ASSERT_EQ(
      field(env.zcon({"19,1", "add", "str:STD_NAME=web", "str:113=web.example", "str:108=DE", "u32:123=0x80000005",
                      "u32:103=415", "msg[]:132={u32:127=2,str:124=web.example},{u32:127=3,str:124=ops@web.example}"}),
            "STD_ID u32"),
      "1");
  std::string out = env.zcon(
      {"19,1", "6", "u32:STD_ID=1", "str:104=key-pass-1", "str:115=chal1234", "str:101=web.key", "str:106=web.csr"});
  EXPECT_EQ(field(out, "STD_ID u32"), "1") << out;
  // The reply only names the template; the files may appear later, so the test polls for the
  // request.
  ASSERT_TRUE(vt::waitFor([&] { return access(env.path("/flash/rw/disk/web.csr").c_str(), F_OK) == 0; }));
  int rc = -1;
  std::string text = disk("openssl req -in web.csr -verify -noout -text 2>&1", &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  // The country comes before the common name although the template gives them the other way round.
  // These strings follow the text layout of the installed openssl, spacing included.
  EXPECT_NE(text.find("Subject: C = DE, CN = web.example"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:web.example, email:ops@web.example"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  EXPECT_NE(text.find("challengePassword        :chal1234"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  std::string key = vt::readText(env.path("/flash/rw/disk/web.key"));
  EXPECT_NE(key.find("DEK-Info: DES-EDE3-CBC,"), std::string::npos) << key;
  // The public key derived from the decrypted key file must equal the one inside the request,
  // which proves that the two files belong together.
  std::string cmp = disk(
      "openssl ec -in web.key -passin pass:key-pass-1 -pubout 2>/dev/null > a.pub && "
      "openssl req -in web.csr -noout -pubkey > b.pub && cmp a.pub b.pub",
      &rc);
  EXPECT_EQ(rc, 0) << cmp;
  struct stat st = {};
  EXPECT_EQ(stat(env.path("/flash/rw/disk/web.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(env.vossaLog().find(" created"), std::string::npos);
  // The template is free again and still a template.
  ASSERT_TRUE(vt::waitFor([&] { return field(env.zcon({"19,1", "11", "u32:STD_ID=1"}), "0x25 str") == "\"done\""; }));
  // Entry 37 is 0x25 in the output. Command 11 gives it as a status text, getobj as the stored
  // number, which must still be 16 after the run.
  EXPECT_EQ(field(env.zcon({"19,1", "getobj", "u32:STD_ID=1"}), "0x25 u32"), "16");

  // No passphrase: the key file in the clear; default file names.
  env.zcon({"19,1", "6", "u32:STD_ID=1"});
  // The file is awaited before the status, because "done" was already the text after the first run
  // and alone would not show that the second one had finished.
  ASSERT_TRUE(
      vt::waitFor([&] { return access(env.path("/flash/rw/disk/certificate-request.pem").c_str(), F_OK) == 0; }));
  ASSERT_TRUE(vt::waitFor([&] { return field(env.zcon({"19,1", "11", "u32:STD_ID=1"}), "0x25 str") == "\"done\""; }));
  disk(
      "grep -q 'BEGIN EC PRIVATE KEY' certificate-request_key.pem && openssl req -in certificate-request.pem -verify "
      "-noout",
      &rc);
  EXPECT_EQ(rc, 0);

  // A name that leads out of the disk directory is refused in the reply. The store holds only id
  // 1, so 7 is not found.
  out = env.zcon({"19,1", "6", "u32:STD_ID=1", "str:106=../escape.csr"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"bad file name\"");
  out = env.zcon({"19,1", "6", "u32:STD_ID=7"});
  EXPECT_NE(out.find("ERR_NOTFOUND"), std::string::npos) << out;
}

TEST_F(VossaRequest, RequestAndEncryptedKeyInTheReply) {
  // Command 2 needs no template: the subject, key size and passphrase come with it, and the reply
  // carries the request as 129 (0x81) and the key as 143 (0x8f).
  std::string out = env.zcon({"19,1", "2", "str:113=reply.example", "u32:103=2048", "str:104=reply-pass"});
  std::string req = field(out, "0x81 raw");
  std::string key = field(out, "0x8f raw");
  ASSERT_FALSE(req.empty()) << out;
  vt::writeText(env.file("r.der"), vt::fromHex(req));
  vt::writeText(env.file("k.der"), vt::fromHex(key));
  int rc = -1;
  // rc is 0 only if each step holds: the signature verifies, both public keys match, and the last
  // step, negated with !, fails to open the key with a wrong passphrase. The pipe reports the
  // status of openssl pkey, which fails when it gets no key.
  std::string v = env.sh(
      "openssl req -inform DER -in r.der -verify -noout -subject 2>&1 && "
      "openssl pkcs8 -inform DER -in k.der -passin pass:reply-pass 2>/dev/null | openssl pkey -pubout > a.pub && "
      "openssl req -inform DER -in r.der -noout -pubkey > b.pub && cmp a.pub b.pub && "
      "! openssl pkcs8 -inform DER -in k.der -passin pass:wrong-pass > /dev/null 2>&1",
      &rc);
  EXPECT_EQ(rc, 0) << v;
  EXPECT_NE(v.find("CN = reply.example"), std::string::npos) << v;
  // The key never leaves in the clear.
  out = env.zcon({"19,1", "2", "str:113=reply.example", "u32:103=415"});
  EXPECT_NE(out.find("ERR_FAILED"), std::string::npos) << out;
  EXPECT_EQ(out.find("0x8f"), std::string::npos);
  // Five characters are refused like a missing passphrase, while the ten of reply-pass were
  // accepted above.
  out = env.zcon({"19,1", "2", "str:113=reply.example", "u32:103=415", "str:104=short"});
  EXPECT_NE(out.find("ERR_FAILED"), std::string::npos) << out;
  // Only the system may ask.
  out = env.zcon({"19,1", "2", "str:113=reply.example", "str:104=reply-pass", "u32:SYS_POLICY=0xff"});
  EXPECT_NE(out.find("ERR_INUSE"), std::string::npos) << out;
}

}  // namespace
