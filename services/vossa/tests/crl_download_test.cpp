// The CRL manager against real peers: nginx (302 chains, a 301) and a peer
// that sends a body without Content-Length, in a network namespace of the
// test's own; CRLs made with `openssl ca -gencrl`; names resolved by the
// real DNS service; every stored CRL checked with `openssl crl -CAfile`,
// and one read by the TLS service (kestrad) to refuse a revoked server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/vossa/tests/vossa_env.h"
#include "tests/support/netns.h"

namespace {

using vt::Env;
using vt::field;

const char* kCaConf =
    "[ca]\ndefault_ca = d\n[d]\ndatabase = $ENV::CADIR/index.txt\ncrlnumber = $ENV::CADIR/crlnumber\n"
    "default_md = sha256\ndefault_crl_days = 30\ncrl_extensions = crlext\n"
    "[crlext]\nauthorityKeyIdentifier = keyid:always\n"
    "[v3]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n"
    "crlDistributionPoints = URI:ldap://crl.lan/cn=ca,URI:http://crl.lan/ca.crl\n"
    "[req]\ndistinguished_name = dn\n[dn]\n";

class VossaCrlDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netns::isRoot()) << "needs root for a network namespace";
    ASSERT_TRUE(netns::enterOwnNetns());
    makePki();
    if (HasFailure()) return;
    startNginx();
    if (HasFailure()) return;
    endless = netns::spawnIn(0, {netns::findProgram("python3"), OMB_SOURCE_DIR "/services/vossa/tests/endless_http.py",
                                 "8080"},
                             env.file("endless.log"));
    ASSERT_TRUE(waitPort(8080));
    env.startSeed(0xc41);
    env.startVossa();
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "vossa log:\n" << env.vossaLog() << std::endl;
  }

  void sh(const std::string& cmd) {
    int rc = -1;
    // The configuration names $CADIR; commands of another CA set it inline.
    std::string out = env.sh("CADIR=ca; export CADIR; " + cmd, &rc);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
  }
  // A CA in directory `dir` (key.pem, cert.pem, cert.der) with `subject`.
  void makeCa(const std::string& dir, const std::string& subject) {
    sh("mkdir -p " + dir + " && touch " + dir + "/index.txt && echo 01 > " + dir + "/crlnumber");
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/key.pem -out " +
       dir + "/cert.pem -days 30 -subj '" + subject + "' -config ca.cnf -extensions v3 && openssl x509 -in " + dir +
       "/cert.pem -outform DER -out " + dir + "/cert.der");
  }
  // The CA's next CRL as www/<name> (DER).
  void gencrl(const std::string& dir, const std::string& name) {
    sh("CADIR=" + dir + " openssl ca -config ca.cnf -keyfile " + dir + "/key.pem -cert " + dir +
       "/cert.pem -gencrl -out " + dir + "/crl.pem && openssl crl -in " + dir + "/crl.pem -outform DER -out www/" +
       name);
  }
  void makePki() {
    vt::writeText(env.file("ca.cnf"), kCaConf);
    sh("mkdir -p www");
    makeCa("ca", "/O=Ombrelix Test/CN=Crl Test CA");
    makeCa("other", "/CN=Other CA");
    makeCa("fake", "/O=Ombrelix Test/CN=Crl Test CA");  // same name, another key
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.pem "
       "-days 30 -subj /CN=revoked.example -config ca.cnf");
    gencrl("ca", "n1.crl");
    sh("CADIR=ca openssl ca -config ca.cnf -keyfile ca/key.pem -cert ca/cert.pem -revoke leaf.pem");
    gencrl("ca", "n2.crl");
    sh("cp www/n2.crl www/ca.crl");
    gencrl("other", "other.crl");
    gencrl("fake", "fake.crl");
  }
  bool waitPort(int port) {
    return vt::waitFor(
        [&] { return netns::runWait({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}, 1000); },
        5000);
  }
  void startNginx() {
    std::string nginx = netns::findProgram("nginx");
    ASSERT_FALSE(nginx.empty()) << "nginx is not installed";
    std::string dir = env.dir;
    std::string loc;
    // /hopN: five redirects in a row to the CRL; /loopN: six.
    for (int i = 1; i <= 5; ++i)
      loc += "location = /hop" + std::to_string(i) + " { return 302 " +
             (i == 5 ? std::string("/ca.crl") : "/hop" + std::to_string(i + 1)) + "; }\n";
    for (int i = 1; i <= 6; ++i)
      loc += "location = /loop" + std::to_string(i) + " { return 302 " +
             (i == 6 ? std::string("/ca.crl") : "/loop" + std::to_string(i + 1)) + "; }\n";
    loc += "location = /moved { return 301 /ca.crl; }\n";
    sh("mkdir -p nginx-tmp");
    vt::writeText(env.file("nginx.conf"),
                  "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                      "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + dir +
                      "/nginx-access.log;\n  client_body_temp_path " + dir + "/nginx-tmp;\n  server {\n"
                      "  listen 127.0.0.1:80;\n  root " + dir + "/www;\n" + loc + "  }\n}\n");
    nginxProc = netns::spawnIn(0, {nginx, "-p", dir, "-e", dir + "/nginx-error.log", "-c", dir + "/nginx.conf"},
                               env.file("nginx.log"));
    ASSERT_TRUE(waitPort(80)) << vt::readText(env.file("nginx-error.log"));
  }

  std::string import(const std::string& der) {
    return field(env.zcon({"19,1", "1", "raw:129=" + vt::toHex(vt::readText(env.file(der)))}), "STD_ID u32");
  }
  // Command 2, then the vossa log from that point once `until` appears.
  std::string force(const std::string& until) {
    size_t from = env.vossaLog().size();
    std::string out = env.zcon({"19,12", "2"});
    EXPECT_EQ(field(out, "SYS_ERRNO u32"), "") << out;
    EXPECT_TRUE(vt::waitFor([&] { return env.vossaLog().find(until, from) != std::string::npos; }, 15000))
        << "waiting for: " << until;
    return env.vossaLog().substr(from);
  }
  std::string sha1(const std::string& path) {
    return env.sh("sha1sum < '" + path + "' 2>/dev/null | cut -c1-40 | tr -d '\\n'");
  }
  std::string subjectHash(const std::string& der) {
    return env.sh("python3 " OMB_SOURCE_DIR "/services/vossa/tests/subject_hash.py " + der).substr(0, 8);
  }
  std::string linkTarget(const std::string& name) {
    char buf[4096];
    ssize_t n = readlink(env.path("/var/cm/hash_sha1/" + name).c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, size_t(n));
  }
  // `openssl crl -CAfile` on a stored CRL: its text, rc 0 expected.
  std::string opensslCrl(const std::string& file, const std::string& caPem) {
    int rc = -1;
    std::string t = env.sh("openssl crl -inform DER -in '" + file + "' -CAfile " + caPem + " -noout -text 2>&1", &rc);
    EXPECT_EQ(rc, 0) << t;
    EXPECT_NE(t.find("verify OK"), std::string::npos) << t;
    return t;
  }

  Env env;
  netns::Process nginxProc, endless;
};

// A user's URL: a CRL reached through five 302s is stored, linked under its
// issuer's hash and refused in every way that must not replace it.
TEST_F(VossaCrlDownload, UserCrlIsStoredOnlyWhenItPassesEveryCheck) {
  ASSERT_EQ(import("ca/cert.der"), "1");  // trusted; its own entry (crl.lan) is entry 1
  std::string out = env.zcon({"19,12", "add", "str:4=http://127.0.0.1/hop1"});
  ASSERT_EQ(field(out, "STD_ID u32"), "2") << out;

  std::string log = force("for http://127.0.0.1/hop1");
  ASSERT_NE(log.find("crl update: completed for http://127.0.0.1/hop1"), std::string::npos) << log;
  std::string file = env.path("/ram/crl/2");
  EXPECT_EQ(sha1(file), sha1(env.file("www/n2.crl")));
  std::string text = opensslCrl(file, "ca/cert.pem");
  EXPECT_NE(text.find("CRL Number: \n                2"), std::string::npos) << text;
  std::string link = subjectHash("ca/cert.der") + ".r0";
  EXPECT_EQ(linkTarget(link), file);
  out = env.zcon({"19,12", "getobj", "u32:STD_ID=2"});
  EXPECT_EQ(field(out, "0x7 u32"), "1") << out;
  EXPECT_EQ(field(out, "0x8 u32"), "2") << out;
  EXPECT_EQ(field(out, "STD_INVALID bool"), "false") << out;
  EXPECT_EQ(field(out, "0x15 str"), "\"" + sha1(file) + "\"") << out;

  // Each of these ends with the stored CRL untouched.
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://127.0.0.1/n1.crl", "crl update: CRL number 1 is older than the stored 2"},
      {"http://127.0.0.1/other.crl", "crl update: unable to verify CRL signature"},
      {"http://127.0.0.1/fake.crl", "crl update: unable to verify CRL signature"},
      {"http://127.0.0.1/loop1", "CRL fetch failed: more than 5 redirects for: http://127.0.0.1/loop1"},
      {"http://127.0.0.1/moved", "CRL fetch failed: http code: 301 for: http://127.0.0.1/moved"},
      {"http://127.0.0.1:8080/endless", "CRL fetch failed: http error: body too large"},
      {"http://127.0.0.1/none.crl", "CRL fetch failed: http code: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    out = env.zcon({"19,12", "setobj", "u32:STD_ID=2", std::string("str:4=") + c.url});
    ASSERT_EQ(field(out, "SYS_ERRNO u32"), "") << out;
    log = force(c.logged);
    EXPECT_EQ(log.find("crl update: completed for " + std::string(c.url)), std::string::npos) << log;
    EXPECT_EQ(sha1(file), sha1(env.file("www/n2.crl")));
    EXPECT_EQ(linkTarget(link), file);
    EXPECT_EQ(field(env.zcon({"19,12", "getobj", "u32:STD_ID=2"}), "0x8 u32"), "2");
  }

  // The same CRL again is not rewritten.
  env.zcon({"19,12", "setobj", "u32:STD_ID=2", "str:4=http://127.0.0.1/ca.crl"});
  log = force("crl update: unchanged");
  EXPECT_EQ(log.find("crl update: completed"), std::string::npos) << log;
}

TEST_F(VossaCrlDownload, UrlsOtherThanHttpAreRefused) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://127.0.0.1/ca.crl", "Only HTTP supported!"},
      {"ftp://127.0.0.1/ca.crl", "Only HTTP supported!"},
      {"http://", "Bad URL!"},
  };
  for (const Case& c : cases) {
    std::string out = env.zcon({"19,12", "add", std::string("str:4=") + c.url});
    EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"" + std::string(c.error) + "\"") << c.url << "\n" << out;
  }
  EXPECT_EQ(field(env.zcon({"19,12", "getcount"}), "STD_COUNT u32"), "0");

  // Only the URL is the user's: the fields that describe a stored download
  // (and the source certificate) are not taken from the bus.
  std::string out = env.zcon({"19,12", "add", "str:4=http://127.0.0.1/ca.crl", "u32:1=5", "u32:3=0x1234",
                              "raw:6=aabb", "u32:7=9", "u32:8=77"});
  ASSERT_EQ(field(out, "STD_ID u32"), "1") << out;
  out = env.zcon({"19,12", "getobj", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "STD_DYNAMIC bool"), "false") << out;
  EXPECT_EQ(field(out, "0x1 u32"), "4294967295") << out;
  EXPECT_EQ(field(out, "0x3 u32"), "0") << out;
  EXPECT_EQ(field(out, "0x7 u32"), "4294967295") << out;
  EXPECT_EQ(field(out, "0x8 u32"), "0") << out;
  EXPECT_EQ(field(out, "0x6 raw"), "") << out;
}

TEST_F(VossaCrlDownload, ForceDuringACycleIsRefused) {
  std::string out = env.zcon({"19,12", "add", "str:4=http://127.0.0.1:8080/slow"});
  ASSERT_EQ(field(out, "STD_ID u32"), "1") << out;
  force("updating CRL: http://127.0.0.1:8080/slow");
  out = env.zcon({"19,12", "2"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"CRL download in progress\"") << out;
  out = env.zcon({"19,12", "7"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"\"") << out;
  EXPECT_EQ(field(out, "SYS_ERRNO u32"), "0xfe0003 ERR_NOTIMP") << out;
}

// A trusted certificate's distribution points: the HTTP one becomes a
// dynamic entry, downloaded by name through the DNS service; a flush and a
// change of the CRL directory; untrusting the certificate takes it all away.
TEST_F(VossaCrlDownload, CertificateCrlFollowsItsCertificate) {
  netns::Process dns = netns::spawnIn(0, {env.bin("resolver")}, env.file("resolver.log"));
  ASSERT_TRUE(vt::waitFor([&] { return env.socketUp(14); })) << vt::readText(env.file("resolver.log"));
  int rc = -1;
  std::string out = env.zcon({"14,3", "add", "str:1=crl.lan", "ip:5=127.0.0.1"}, &rc);
  ASSERT_EQ(rc, 0) << out;

  ASSERT_EQ(import("ca/cert.der"), "1");
  EXPECT_NE(env.vossaLog().find("unsupported CRL protocol for URL: ldap://crl.lan/cn=ca"), std::string::npos);
  out = env.zcon({"19,12", "getall"});
  EXPECT_EQ(field(out, "STD_DYNAMIC bool"), "true") << out;
  EXPECT_EQ(field(out, "0x1 u32"), "1") << out;
  EXPECT_EQ(field(out, "0x4 str"), "\"http://crl.lan/ca.crl\"") << out;
  EXPECT_EQ(field(env.zcon({"19,12", "getcount"}), "STD_COUNT u32"), "1");
  out = env.zcon({"19,12", "setobj", "u32:STD_ID=1", "str:4=http://127.0.0.1/ca.crl"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"Unable to modify dynamic entry!\"") << out;

  std::string log = force("crl update: completed for ");
  EXPECT_EQ(log.find("CRL fetch failed"), std::string::npos) << log;
  std::string file = env.path("/ram/crl/1");
  opensslCrl(file, "ca/cert.pem");
  std::string link = subjectHash("ca/cert.der") + ".r0";
  EXPECT_EQ(linkTarget(link), file);

  // Flush: the file goes, the link stays (dangling), the entry forgets.
  out = env.zcon({"19,12", "1"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  EXPECT_EQ(linkTarget(link), file);
  out = env.zcon({"19,12", "getobj", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "0x7 u32"), "4294967295") << out;
  EXPECT_EQ(field(out, "STD_INVALID bool"), "true") << out;

  // CRL files on disk instead of RAM: the next download lands in
  // /var/cm/crl and the link follows it there.
  out = env.zcon({"19,13", "set", "u32:3=0"}, &rc);
  ASSERT_EQ(rc, 0) << out;
  log = force("crl update: completed for ");
  std::string disk = env.path("/var/cm/crl/1");
  opensslCrl(disk, "ca/cert.pem");
  EXPECT_EQ(linkTarget(link), disk);
  EXPECT_NE(access(file.c_str(), F_OK), 0);

  // Untrusted: entry, file and link are gone.
  out = env.zcon({"19,1", "setobj", "u32:STD_ID=1", "bool:12=false"}, &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(vt::waitFor([&] { return field(env.zcon({"19,12", "getcount"}), "STD_COUNT u32") == "0"; }));
  EXPECT_NE(access(disk.c_str(), F_OK), 0);
  struct stat st;
  EXPECT_NE(lstat(env.path("/var/cm/hash_sha1/" + link).c_str(), &st), 0);
}


// A local CA links its own CRL as <hash>.r0; downloads of CRLs of the same
// issuer take the next indexes, and removing one keeps them dense.
TEST_F(VossaCrlDownload, LocalCaAndDownloadedCrlsShareDenseIndexes) {
  env.startWorker();
  std::string out = env.zcon({"19,1", "9", "str:STD_NAME=root", "str:113=Local Root", "u32:123=0x6d", "u32:103=415",
                              "str[]:32=crl.example"});
  std::string ca = field(out, "STD_ID u32");
  ASSERT_FALSE(ca.empty()) << out;
  vt::writeText(env.file("local.der"), vt::fromHex(field(out, "0x81 raw")));
  std::string h = subjectHash("local.der");
  sh("openssl x509 -inform DER -in local.der -out local.pem");
  sh("cp root/var/cm/ca_crl/" + ca + ".crl www/local.crl");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    out = env.zcon({"19,12", "add", "str:4=http://127.0.0.1/local.crl"});
    ids.push_back(field(out, "STD_ID u32"));
    ASSERT_FALSE(ids.back().empty()) << out;
  }
  size_t from = env.vossaLog().size();
  env.zcon({"19,12", "2"});
  auto completed = [&] {
    std::string log = env.vossaLog().substr(from);
    size_t n = 0;
    for (size_t at = log.find("crl update: completed"); at != std::string::npos;
         at = log.find("crl update: completed", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(vt::waitFor([&] { return completed() == 3; }, 15000));
  EXPECT_EQ(linkTarget(h + ".r0"), env.path("/var/cm/crl/ca_" + ca));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(linkTarget(h + ".r" + std::to_string(i + 1)), env.path("/ram/crl/" + ids[i]));
  opensslCrl(linkTarget(h + ".r1"), "local.pem");

  // The entry at .r1 goes: the highest (.r3) takes its place.
  int rc = -1;
  env.zcon({"19,12", "remove", "u32:STD_ID=" + ids[0]}, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(linkTarget(h + ".r0"), env.path("/var/cm/crl/ca_" + ca));
  EXPECT_EQ(linkTarget(h + ".r1"), env.path("/ram/crl/" + ids[2]));
  EXPECT_EQ(linkTarget(h + ".r2"), env.path("/ram/crl/" + ids[1]));
  EXPECT_EQ(linkTarget(h + ".r3"), "");
  EXPECT_NE(access(env.path("/ram/crl/" + ids[0]).c_str(), F_OK), 0);
  opensslCrl(linkTarget(h + ".r1"), "local.pem");
}


// With timed downloads on (settings keys 1 and 2), a new entry is fetched
// without being asked; after a restart the entry and its link are still in
// place and the RAM copy comes back with the next cycle.
TEST_F(VossaCrlDownload, TimedCyclesAndRestart) {
  ASSERT_EQ(import("ca/cert.der"), "1");
  int rc = -1;
  std::string out = env.zcon({"19,13", "set", "bool:1=true", "bool:2=true"}, &rc);
  ASSERT_EQ(rc, 0) << out;
  size_t from = env.vossaLog().size();
  out = env.zcon({"19,12", "add", "str:4=http://127.0.0.1/ca.crl"});
  ASSERT_EQ(field(out, "STD_ID u32"), "2") << out;
  ASSERT_TRUE(vt::waitFor(
      [&] { return env.vossaLog().find("completed for http://127.0.0.1/ca.crl", from) != std::string::npos; }, 15000));
  std::string link = subjectHash("ca/cert.der") + ".r0";
  std::string file = env.path("/ram/crl/2");
  EXPECT_EQ(linkTarget(link), file);

  env.stopVossa();
  ::unlink(file.c_str());  // the RAM disk does not survive a reboot
  from = env.vossaLog().size();
  env.startVossa();
  std::string log = env.vossaLog().substr(from);
  EXPECT_NE(log.find("crl: 2 " + link + " http://127.0.0.1/ca.crl"), std::string::npos) << log;
  EXPECT_NE(log.find("disallow ssl for crl dns"), std::string::npos) << log;
  ASSERT_TRUE(vt::waitFor([&] { return access(file.c_str(), F_OK) == 0; }, 15000));
  opensslCrl(file, "ca/cert.pem");
  EXPECT_EQ(linkTarget(link), file);
  out = env.zcon({"19,12", "getobj", "u32:STD_ID=2"});
  EXPECT_EQ(field(out, "0x8 u32"), "2") << out;
  EXPECT_EQ(field(out, "0xa bool"), "false") << out;
}


// Two trusted CAs whose distribution points name the same URL: only the CA
// that issued the list there takes it; the other's entry stays empty even
// though the list verifies through the trust store.
TEST_F(VossaCrlDownload, ACertificatesEntryTakesOnlyItsOwnCrl) {
  netns::Process dns = netns::spawnIn(0, {env.bin("resolver")}, env.file("resolver.log"));
  ASSERT_TRUE(vt::waitFor([&] { return env.socketUp(14); })) << vt::readText(env.file("resolver.log"));
  int rc = -1;
  env.zcon({"14,3", "add", "str:1=crl.lan", "ip:5=127.0.0.1"}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(import("ca/cert.der"), "1");
  ASSERT_EQ(import("other/cert.der"), "2");
  ASSERT_EQ(field(env.zcon({"19,12", "getcount"}), "STD_COUNT u32"), "2");

  size_t from = env.vossaLog().size();
  env.zcon({"19,12", "2"});
  ASSERT_TRUE(vt::waitFor([&] { return env.vossaLog().find("is not CN=Other CA", from) != std::string::npos; }, 15000));
  ASSERT_TRUE(vt::waitFor([&] { return env.vossaLog().find("completed for", from) != std::string::npos; }, 15000));
  EXPECT_EQ(env.vossaLog().find("completed for Other", from), std::string::npos);
  opensslCrl(env.path("/ram/crl/1"), "ca/cert.pem");
  EXPECT_NE(access(env.path("/ram/crl/2").c_str(), F_OK), 0);
  std::string h = subjectHash("ca/cert.der");
  EXPECT_EQ(linkTarget(h + ".r0"), env.path("/ram/crl/1"));
  EXPECT_EQ(linkTarget(h + ".r1"), "");
  EXPECT_EQ(linkTarget(subjectHash("other/cert.der") + ".r0"), "");
  EXPECT_EQ(field(env.zcon({"19,12", "getobj", "u32:STD_ID=2"}), "0x7 u32"), "4294967295");
}


// What the downloads are for: the TLS service finds the stored CRL through
// its link and refuses a server whose certificate it lists.
TEST_F(VossaCrlDownload, KestradRefusesAServerTheDownloadedCrlRevokes) {
  for (const char* name : {"good", "bad"}) {
    std::string n = name;
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + n + ".key -out " + n +
       ".csr -subj /CN=localhost -config ca.cnf && printf 'subjectAltName=DNS:localhost\\n' > " + n +
       ".ext && openssl x509 -req -in " + n + ".csr -CA ca/cert.pem -CAkey ca/key.pem -CAcreateserial -days 10 -out " +
       n + ".pem -extfile " + n + ".ext");
  }
  sh("openssl ca -config ca.cnf -keyfile ca/key.pem -cert ca/cert.pem -revoke bad.pem");
  gencrl("ca", "tls.crl");
  ASSERT_EQ(import("ca/cert.der"), "1");
  int rc = -1;
  env.zcon({"19,13", "set", "bool:2=true"}, &rc);
  ASSERT_EQ(rc, 0);
  env.zcon({"19,12", "add", "str:4=http://127.0.0.1/tls.crl"}, &rc);
  ASSERT_EQ(rc, 0);
  force("completed for http://127.0.0.1/tls.crl");

  vt::Process kestrad;
  kestrad.start({env.bin("kestrad")}, {"ZL_SERVICE=12"}, env.file("kestrad.log"));
  ASSERT_TRUE(vt::waitFor([&] { return env.socketUp(12); })) << vt::readText(env.file("kestrad.log"));
  zl::Looper loop;
  // kestrad as the client of an openssl server presenting `name`: the
  // error text of command 1, "" when the session started.
  auto connectTo = [&](const std::string& name, int port) {
    vt::Process server;
    server.start({"/bin/sh", "-c", "cd '" + env.dir + "' && exec openssl s_server -www -naccept 2 -accept " +
                                       std::to_string(port) + " -cert " + name + ".pem -key " + name + ".key"},
                 {}, env.file("s_server.log"));
    EXPECT_TRUE(waitPort(port));  // takes the first of the two accepts
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    zl::message m;
    m.set(SYS_TO, vector<unsigned>({12}));
    m.set(SYS_CMD, 1u);
    m.set(SYS_FD, uint32_t(fd));
    m.set(zl::u32_id(9), 2u);
    m.set(zl::string_id(7), "localhost");
    bool got = false;
    zl::message reply;
    loop.postMessage(m, 15000, [&](const zl::message& r) {
      reply = r;
      got = true;
    });
    for (int i = 0; i < 2000 && !got; ++i) loop.runner().runOnce(10);
    close(fd);
    if (reply.has(SYS_FD)) close(int(reply.get(SYS_FD)));
    if (!got) return std::string("no reply");
    return zl::isError(reply) ? std::string(zl::getError(reply).c_str()) : std::string();
  };
  std::string refused = connectTo("bad", 4433);
  EXPECT_NE(refused.find("revoked"), std::string::npos) << refused << "\n" << vt::readText(env.file("kestrad.log"));
  EXPECT_EQ(connectTo("good", 4434), "") << vt::readText(env.file("kestrad.log"));
}

}  // namespace
