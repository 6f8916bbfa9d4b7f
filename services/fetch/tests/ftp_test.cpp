// FTP transfers by the real `fetch` with vsftpd in the peer namespace,
// compared with curl's copy, and against a scripted server for the replies
// that vsftpd does not give.
#include "services/fetch/tests/fetch_env.h"

namespace {

class FetchFtp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.startFetch();
  }
  bool startVsftpd() {
    std::string vsftpd = netns::findProgram("vsftpd");
    if (vsftpd.empty()) return false;
    ftpRoot = env.root + "/ftp";
    ft::sh("mkdir -p " + ftpRoot + "/up " + env.root + "/empty && chown ftp " + ftpRoot + "/up");
    for (int v6 = 0; v6 < 2; ++v6) {
      std::string conf = env.root + "/vsftpd" + std::to_string(v6) + ".conf";
      ft::writeText(conf, std::string(v6 ? "listen_ipv6=YES\nlisten_address6=fd53::2\n" : "listen=YES\nlisten_address=10.53.0.2\n") +
                              "background=NO\nanonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
                              "anon_root=" + ftpRoot + "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_umask=022\n"
                              "secure_chroot_dir=" + env.root + "/empty\nseccomp_sandbox=NO\n"
                              "ascii_download_enable=YES\nascii_upload_enable=YES\nconnect_from_port_20=NO\n"
                              "xferlog_enable=NO\nvsftpd_log_file=" + env.root + "/vsftpd.log\n");
      env.runInPeer("vsftpd" + std::to_string(v6), {vsftpd, conf});
    }
    return env.waitPeerPort(21) && env.waitPeerPort(21, "fd53::2");
  }
  ft::Env env;
  std::string ftpRoot;
};

TEST_F(FetchFtp, VsftpdDownloadsAndUploadsLikeCurl) {
  if (!startVsftpd()) GTEST_SKIP() << "vsftpd needed";
  std::string bin = ft::randomBytes(2000000 + 77, 9);
  ft::writeText(ftpRoot + "/bin.dat", bin);
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "text line " + std::to_string(i) + "\n";
  ft::writeText(ftpRoot + "/text.txt", text);
  struct Case {
    std::vector<std::string> fields;
    std::string local, want, curlUrl;
    std::string lftpGet;  // lftp's get command for the same file, "" none
  } cases[] = {
      {{"str:11=ftp://10.53.0.2/bin.dat"}, "b4.dat", bin, "ftp://10.53.0.2/bin.dat", "get bin.dat"},
      {{"str:11=ftp://[fd53::2]/bin.dat"}, "b6.dat", bin, "ftp://[fd53::2]/bin.dat", ""},  // EPSV
      {{"str:11=ftp://10.53.0.2/text.txt", "bool:10=true"}, "t.txt", text, "", "get -a text.txt"},
      {{"u32:4=1", "ip:2=10.53.0.2", "str:22=bin.dat"}, "b.dat", bin, "", ""},
  };
  std::string lftp = netns::findProgram("lftp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields[0]);
    std::vector<std::string> f = c.fields;
    f.push_back("str:12=" + c.local);
    unsigned id = env.start(f);
    ASSERT_NE(id, 0u) << env.log();
    ft::Reply p = env.waitFinal(id);
    EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
    std::string got = ft::readText(env.area + "/" + c.local);
    EXPECT_TRUE(got == c.want) << got.size();
    if (!c.curlUrl.empty()) {
      EXPECT_TRUE(got == env.curl(c.curlUrl));
    }
    if (!c.lftpGet.empty() && !lftp.empty()) {
      std::string out = env.root + "/lftp.out";
      unlink(out.c_str());
      netns::runWait({lftp, "-c", "set ftp:passive-mode on; open ftp://10.53.0.2; " + c.lftpGet + " -o " + out}, 30000);
      EXPECT_TRUE(got == ft::readText(out)) << "lftp " << c.lftpGet;
    }
    env.stop(id);
  }

  // Uploads of a user file, binary and ASCII.
  ft::sh("mkdir -p " + env.root + "/flash/rw/disk");
  ft::writeText(env.root + "/flash/rw/disk/up.bin", bin);
  ft::writeText(env.root + "/flash/rw/disk/up.txt", text);
  for (const char* name : {"up.bin", "up.txt"}) {
    SCOPED_TRACE(name);
    bool ascii = std::string(name) == "up.txt";
    std::vector<std::string> f = {"str:11=ftp://10.53.0.2/up/" + std::string(name), "bool:5=true",
                                  "str:22=" + std::string(name)};
    if (ascii) f.push_back("bool:10=true");
    unsigned id = env.start(f);
    ASSERT_NE(id, 0u) << env.log();
    ft::Reply p = env.waitFinal(id);
    EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
    EXPECT_TRUE(p.has("0x19")) << p.text;  // uploaded KiB
    EXPECT_TRUE(ft::readText(ftpRoot + "/up/" + name) == (ascii ? text : bin));
    env.stop(id);
  }

  struct Fail {
    std::vector<std::string> fields;
    std::string error;
  } fails[] = {
      {{"str:11=ftp://10.53.0.2/none.dat", "u32:21=0"}, "FTP server said: 550 File unavailable/inaccesable"},
      {{"str:11=ftp://someone:pw@10.53.0.2/bin.dat", "u32:21=0"}, "FTP server said: 530 Login incorrect"},
      {{"str:11=ftp://10.53.0.2/", "u32:21=0"}, "no remote path specified!"},
  };
  for (const Fail& c : fails) {
    ft::Reply r;
    unsigned id = env.start(c.fields, &r);
    std::string err = r.errstr();
    if (id) {
      env.waitFinal(id);
      err = env.stop(id).errstr();
    }
    EXPECT_EQ(err, c.error) << c.fields[0];
  }
}

TEST_F(FetchFtp, ScriptedServerRepliesAndDataPeers) {
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "python3 needed";
  // A second address in the peer namespace for the stray connection.
  ASSERT_TRUE(env.peer.inPeer({netns::findProgram("ip"), "addr", "add", "10.53.0.3/24", "dev", "dnsv1"}));
  std::string data;
  for (int i = 0; i < 3000; ++i) {
    char line[32];
    snprintf(line, sizeof line, "%06d scripted line\n", i);
    data += line;
  }
  std::string script = std::string(OMB_SOURCE_DIR) + "/services/fetch/tests/ftp_server.py";
  ASSERT_TRUE(env.peer.inPeer({netns::findProgram("ip"), "addr", "add", "fd53::3/64", "dev", "dnsv1", "nodad"}));
  struct Case {
    std::string mode, error;
    bool v6;
  } cases[] = {
      {"pasv501", "", false},  // PORT after a refused PASV; the stray connection changes nothing
      {"pasv501", "", true},   // EPRT after a refused EPSV
      {"elsewhere", "", false},  // the data comes from the control peer all the same
      {"426", "FTP server said: 426 Connection closed; transfer aborted", false},
      {"no226", "transfer incomplete", false},
      {"longreply", "FTP server reply too long", false},
  };
  unsigned port = 2100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.v6 ? " v6" : ""));
    ++port;
    std::string log = env.root + "/ftp_server.log";
    unlink(log.c_str());
    std::string host = c.v6 ? "fd53::2" : "10.53.0.2";
    netns::Process srv = env.peer.run({py, script, host, std::to_string(port), c.mode, c.v6 ? "fd53::3" : "10.53.0.3"}, log);
    ASSERT_TRUE(ft::waitFor([&] { return ft::readText(log).find("ready") != std::string::npos; })) << ft::readText(log);
    std::string urlHost = c.v6 ? "[fd53::2]" : "10.53.0.2";
    unsigned id = env.start({"str:11=ftp://joe:pw4joe@" + urlHost + ":" + std::to_string(port) + "/f.txt", "str:12=s.txt"});
    ASSERT_NE(id, 0u);
    ft::Reply p = env.waitFinal(id);
    if (c.error.empty()) {
      EXPECT_EQ(p.field("0x14"), "5") << p.text << ft::readText(log) << env.log();
      EXPECT_TRUE(ft::readText(env.area + "/s.txt") == data);
    } else {
      EXPECT_EQ(p.field("0x14"), "6") << p.text;
      EXPECT_EQ(env.stop(id).errstr(), c.error) << ft::readText(log);
    }
    if (c.v6) {
      EXPECT_NE(ft::readText(log).find("cmd EPRT |2|fd53::1|"), std::string::npos) << ft::readText(log);
    }
    env.stop(id);
    unlink((env.area + "/s.txt").c_str());
  }
  // The password shows as stars.
  EXPECT_NE(env.log().find("--> PASS ****"), std::string::npos);
  EXPECT_EQ(env.log().find("pw4joe"), std::string::npos);
}

// The same misbehaviours from a real FTP server, pyftpdlib, bent by a few
// overrides.
TEST_F(FetchFtp, PyftpdlibBentServer) {
  const char* py = "/usr/bin/python3";
  if (access(py, X_OK) != 0 || !netns::runWait({py, "-c", "import pyftpdlib"}))
    GTEST_SKIP() << "python3-pyftpdlib needed";
  ASSERT_TRUE(env.peer.inPeer({netns::findProgram("ip"), "addr", "add", "10.53.0.3/24", "dev", "dnsv1"}));
  std::string script = std::string(OMB_SOURCE_DIR) + "/services/fetch/tests/pyftpd_server.py";
  std::string dir = env.root + "/pyftp";
  ft::sh("mkdir -p " + dir);
  std::string data = ft::randomBytes(400000 + 9, 21);
  ft::writeText(dir + "/f.bin", data);
  struct Case {
    std::string mode, error;
  } cases[] = {
      {"plain", ""},
      {"pasv501", ""},    // active mode after the refused PASV
      {"elsewhere", ""},  // the data comes from the control peer all the same
      {"426", "FTP server said: 426 Connection closed; transfer aborted."},
      {"no226", "transfer incomplete"},
      {"longreply", "FTP server reply too long"},
  };
  unsigned port = 2300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ++port;
    std::string log = env.root + "/pyftpd.log";
    unlink(log.c_str());
    netns::Process srv = env.peer.run({py, script, "10.53.0.2", std::to_string(port), c.mode, dir}, log);
    ASSERT_TRUE(ft::waitFor([&] { return ft::readText(log).find("ready") != std::string::npos; })) << ft::readText(log);
    unsigned id = env.start({"str:11=ftp://joe:pw4joe@10.53.0.2:" + std::to_string(port) + "/f.bin", "str:12=p.bin"});
    ASSERT_NE(id, 0u);
    ft::Reply p = env.waitFinal(id);
    if (c.error.empty()) {
      EXPECT_EQ(p.field("0x14"), "5") << p.text << ft::readText(log) << env.log();
      std::string got = ft::readText(env.area + "/p.bin");
      EXPECT_TRUE(got == data) << got.size() << " bytes\n" << ft::readText(log) << env.log();
    } else {
      EXPECT_EQ(p.field("0x14"), "6") << p.text;
      EXPECT_EQ(env.stop(id).errstr(), c.error) << ft::readText(log);
      EXPECT_FALSE(ft::fileExists(env.area + "/p.bin"));
    }
    env.stop(id);
    unlink((env.area + "/p.bin").c_str());
  }
}

TEST_F(FetchFtp, AsciiUploadSendsCrLf) {
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "python3 needed";
  std::string script = std::string(OMB_SOURCE_DIR) + "/services/fetch/tests/ftp_server.py";
  ft::sh("mkdir -p " + env.root + "/flash/rw/disk");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "upload line " + std::to_string(i) + "\n";
  ft::writeText(env.root + "/flash/rw/disk/up.txt", text);
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  unsigned port = 2200;
  for (bool ascii : {true, false}) {
    SCOPED_TRACE(ascii ? "ascii" : "binary");
    ++port;
    std::string log = env.root + "/ftp_server.log", out = env.root + "/stored.bin";
    unlink(log.c_str());
    netns::Process srv = env.peer.run({py, script, "10.53.0.2", std::to_string(port), "stor", "-", out}, log);
    ASSERT_TRUE(ft::waitFor([&] { return ft::readText(log).find("ready") != std::string::npos; }));
    std::vector<std::string> f = {"str:11=ftp://10.53.0.2:" + std::to_string(port) + "/up.txt", "bool:5=true",
                                  "str:22=up.txt"};
    if (ascii) f.push_back("bool:10=true");
    unsigned id = env.start(f);
    ASSERT_NE(id, 0u) << env.log();
    ft::Reply p = env.waitFinal(id);
    EXPECT_EQ(p.field("0x14"), "5") << p.text << ft::readText(log) << env.log();
    ft::waitFor([&] { return !srv.running(); }, 3000);
    EXPECT_TRUE(ft::readText(out) == (ascii ? crlf : text)) << ft::readText(out).size();
    // The count is of the file's own bytes.
    EXPECT_EQ(p.field("0x19"), std::to_string(text.size() / 1024)) << p.text;
    env.stop(id);
  }
}

}  // namespace
