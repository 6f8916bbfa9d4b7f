// The FTP gateway end to end: curl asks the real velcache for ftp:// URLs
// served by vsftpd and by a scripted server (peers/ftp_script.py) in the
// origin namespace.
#include "services/velcache/tests/proxy_env.h"

namespace {

using vc::Env;

// Each test sends curl through the proxy started in SetUp to an FTP server in the origin
// namespace, then checks three views of the same request: curl's output, the commands the server
// logged, and the proxy's own log. The start helpers launch a server, hand its process to
// env.others and return only once its port accepts connections, so a request never races the
// server's start. They also set ftpRoot or scriptLog, which the tests read back afterwards, so a
// helper has to run before either is used.
class FtpGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the proxy is not started in an environment that could not
    // be built.
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
    env.startProxy();
  }

  // vsftpd on the origin, anonymous, over a tree with a binary file, a
  // text file and a directory.
  bool startVsftpd() {
    std::string vsftpd = netns::findProgram("vsftpd");
    // A missing program gives false, which the tests assert on: they fail here, where a missing
    // environment skips them.
    if (vsftpd.empty()) return false;
    std::string dir = env.root + "/vsftpd";
    ftpRoot = dir + "/root";
    netns::runWait({"/bin/mkdir", "-p", ftpRoot + "/pub/sub dir", dir + "/empty"});
    std::string bin;
    // Seven is odd, so each full block of 256 bytes holds every byte value once, CR, LF and NUL
    // among them. Adding i / 256 shifts the next block by one (byte 0 is 0, byte 256 is 1), so a
    // lost or repeated block shows in the comparison.
    for (int i = 0; i < 300000; ++i) bin.push_back(char((i * 7 + i / 256) & 0xff));
    vc::writeText(ftpRoot + "/pub/data.bin", bin);
    // One CRLF and one bare LF: a line end conversion during a TYPE A transfer would change the
    // bytes.
    vc::writeText(ftpRoot + "/pub/notes.txt", "line one\r\nline two\n");
    // The name carries markup characters that the directory page has to escape.
    vc::writeText(ftpRoot + "/pub/<b>odd&.c", "int x;\n");
    // Capital X adds search permission to directories without making plain files executable. The
    // daemon serves anonymous users under the ftp account, which needs these rights and, through
    // the next call, a way through env.root.
    netns::runWait({"/bin/chmod", "-R", "a+rX", dir});
    netns::runWait({"/bin/chmod", "755", env.root});
    vc::writeText(dir + "/vsftpd.conf",
                  "listen=YES\nlisten_ipv6=NO\nlisten_address=" + std::string(Env::kOrigin) +
                      "\nlisten_port=21\nbackground=NO\nanonymous_enable=YES\n"
                      "anon_root=" + ftpRoot + "\nlocal_enable=NO\nwrite_enable=NO\nseccomp_sandbox=NO\n"
                      "secure_chroot_dir=" + dir + "/empty\nftp_username=ftp\nnopriv_user=nobody\n"
                      "pasv_enable=YES\nxferlog_enable=NO\nuse_localtime=NO\n");
    env.others.push_back(env.peer.run({vsftpd, dir + "/vsftpd.conf"}, dir + "/vsftpd.log"));
    return waitFor([&] { return env.peerCanConnect(21); });
  }

  // The scripted server on port 2121 in the given mode.
  bool startScript(const std::string& mode) {
    std::string py = netns::findProgram("python3");
    if (py.empty()) return false;
    // The mode is part of the name, so each mode has its own command log and a test does not read
    // commands left by an earlier mode.
    scriptLog = env.root + "/ftp-" + mode + ".cmds";
    env.others.push_back(env.peer.run({py, std::string(OMB_SOURCE_DIR) + "/services/velcache/tests/peers/ftp_script.py",
                                       Env::kOrigin, "2121", mode, scriptLog},
                                      env.root + "/ftp-" + mode + ".log"));
    return waitFor([&] { return env.peerCanConnect(2121); });
  }

  std::string url(const std::string& path, int port = 21) const {
    return "ftp://" + std::string(Env::kOrigin) + (port == 21 ? "" : ":" + std::to_string(port)) + path;
  }

  static bool waitFor(const std::function<bool()>& f) { return vc::waitFor(f); }

  Env env;
  std::string ftpRoot;
  std::string scriptLog;
};

// The three rows cover a binary name, a text name and a text name forced to binary by ";type=i".
// The suffix changes the transfer only: the expected Content-Type stays text/plain.
TEST_F(FtpGatewayTest, FilesFromVsftpdArriveByteForByte) {
  ASSERT_TRUE(startVsftpd()) << env.log();
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/pub/data.bin", "application/octet-stream"},
      {"/pub/notes.txt", "text/plain"},
      {"/pub/notes.txt;type=i", "text/plain"},
  };
  for (const Case& c : cases) {
    std::string file = std::string(c.path);
    // Cuts the type suffix to get the name on disk: "/pub/notes.txt;type=i" becomes
    // "/pub/notes.txt". Without a ";" find gives npos and substr keeps the whole path.
    file = file.substr(0, file.find(';'));
    std::string out = env.root + "/got.out";
    vc::Result r = env.curl({"-D", env.root + "/head.txt", "-o", out, url(c.path)});
    ASSERT_EQ(r.status, 0) << c.path << r.out << env.log();
    EXPECT_EQ(vc::readText(out), vc::readText(ftpRoot + file)) << c.path;
    std::string head = vc::readText(env.root + "/head.txt");
    // Position 0 means the head starts with this status line, not merely contains it.
    EXPECT_EQ(head.find("HTTP/1.0 200 OK\r\n"), 0u) << head;
    EXPECT_NE(head.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << head;
  }
  std::string log = env.log();
  EXPECT_NE(log.find("--> TYPE I"), std::string::npos) << log;
  EXPECT_NE(log.find("--> TYPE A"), std::string::npos) << log;
  EXPECT_NE(log.find("--> PASS ****"), std::string::npos) << log;
  EXPECT_NE(log.find("GET ftp://" + std::string(Env::kOrigin) + "/pub/data.bin"), std::string::npos) << log;
}

// With -i curl prints the headers before the body, so r.out holds both and one search can span the
// blank line between them.
TEST_F(FtpGatewayTest, DirectoryFromVsftpdIsAnEscapedPage) {
  ASSERT_TRUE(startVsftpd()) << env.log();
  vc::Result r = env.curl({"-i", url("/pub/")});
  ASSERT_EQ(r.status, 0) << r.out << env.log();
  const std::string& page = r.out;
  EXPECT_NE(page.find("Content-Type: text/html\r\nCache-Control: no-cache\r\n\r\n<!DOCTYPE HTML PUBLIC"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<title>FTP Directory: ftp://" + std::string(Env::kOrigin) + "/pub/</title>"),
            std::string::npos)
      << page;
  // A directory's link ends in "/" while its visible name does not.
  EXPECT_NE(page.find(" [DIR]\t<a href=\"sub dir/\">sub dir</a>"), std::string::npos) << page;
  EXPECT_NE(page.find(" [BIN]\t<a href=\"data.bin\">data.bin</a>"), std::string::npos) << page;
  // 300000 / 1024 is 292.97, and the size is cut down to whole kilobytes.
  EXPECT_NE(page.find("\t292KB\r\n"), std::string::npos) << page;
  // Nine characters: one "." and eleven " ." leaders.
  EXPECT_NE(page.find(" [TXT]\t<a href=\"notes.txt\">notes.txt</a>. . . . . . . . . . . . Dec "), std::string::npos)
      << page;
  EXPECT_NE(page.find(" [TXT]\t<a href=\"&lt;b&gt;odd&amp;.c\">&lt;b&gt;odd&amp;.c</a>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>odd"), std::string::npos) << page;
  EXPECT_NE(page.find("</pre>\r\n<br clear=\"all\"/>"), std::string::npos) << page;
  size_t end = page.rfind("</body></html>\r\n");
  ASSERT_NE(end, std::string::npos) << page;
  // The closing tags are 14 characters and the CRLF 2, so nothing may follow them.
  EXPECT_EQ(end + 16, page.size());
}

// One row is one run of the scripted server in its mode, with a single request made to it.
struct ScriptCase {
  const char* mode;
  const char* path;
  const char* expect;   // in the answer
  const char* command;  // a command the server must have seen ("" none)
};

TEST_F(FtpGatewayTest, ScriptedServerReplies) {
  const ScriptCase cases[] = {
      // 125 starts the transfer just like 150.
      {"125", "/file.bin", "Content-Type: application/octet-stream", "RETR /file.bin"},
      // A file that is a directory is listed instead.
      {"dir550", "/pub", "[DIR]\t<a href=\"pub/\">pub</a>", "LIST /pub/"},
      {"badlogin", "/file.bin", "FTP server said: 530 Login incorrect", "PASS velcache@ombrelix.invalid"},
      // The data connection goes to the control peer, not to the host the
      // 227 reply names.
      {"otherhost", "/file.bin", "Content-Type: application/octet-stream", "RETR /file.bin"},
      {"eplf", "/", "[TXT]\t<a href=\"RFC959.txt\">RFC959.txt</a>", "LIST /"},
      {"dos", "/", "[BIN]\t<a href=\"setup.zip\">setup.zip</a>", "LIST /"},
      // Server text on the error page is escaped.
      {"markup", "/file.bin", "Unrecognized FTP server response: 421 &lt;b&gt;busy&lt;/b&gt;", "USER anonymous"},
  };
  // The body expected for /file.bin: 70000 bytes counting 0 to 255 over and over.
  std::string file;
  for (int i = 0; i < 70000; ++i) file.push_back(char(i & 0xff));
  for (const ScriptCase& c : cases) {
    ASSERT_TRUE(startScript(c.mode)) << c.mode;
    vc::Result r = env.curl({"-i", url(c.path, 2121)});
    EXPECT_EQ(r.status, 0) << c.mode << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.mode << "\n" << r.out << env.log();
    std::string cmds = vc::readText(scriptLog);
    // The added line end makes the match reach the end of the command, so "LIST /" is not
    // satisfied by a logged "LIST /pub/".
    EXPECT_NE(cmds.find(std::string(c.command) + "\n"), std::string::npos) << c.mode << "\n" << cmds;
    EXPECT_EQ(r.out.find("<b>busy"), std::string::npos) << r.out;
    // The badlogin and markup modes answer with an error page, so there is no file body to
    // compare.
    if (std::string(c.path) == "/file.bin" && std::string(c.mode) != "badlogin" && std::string(c.mode) != "markup") {
      size_t body = r.out.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_TRUE(r.out.compare(body + 4, std::string::npos, file) == 0) << c.mode;
    }
    // startScript appended this server last, so back() is the one just used.
    env.others.back().stop();
    env.others.pop_back();
    // All modes share port 2121. If the old server still accepted connections, the wait in the
    // next startScript could succeed against it.
    ASSERT_TRUE(waitFor([&] { return !env.peerCanConnect(2121); }));
  }
  std::string log = env.log();
  // The badlogin row needs the password to reach the server, yet the log of the whole run must not
  // show it.
  EXPECT_EQ(log.find("PASS velcache@"), std::string::npos) << log;
}

// The escapes %0d%0a decode to CR LF, which on the control connection would end one command and
// begin another, here a DELE.
TEST_F(FtpGatewayTest, LineEndsInThePathAreRefusedAndPasswordsStayOutOfTheLog) {
  ASSERT_TRUE(startScript("plain"));
  vc::Result r = env.curl({"-i", url("/x%0d%0aDELE%20file.bin", 2121)});
  // Without -f curl exits with 0 on an HTTP error too, so the refusal is read from the status line
  // below.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("HTTP/1.0 400 "), 0u) << r.out;
  // A good request afterwards shows the server was never asked the bad one.
  r = env.curl({"-o", "/dev/null", "-w", "%{http_code}",
                "ftp://bob:s3cret@" + std::string(Env::kOrigin) + ":2121/file.bin"});
  // The body goes to /dev/null, leaving the status code as curl's only output.
  EXPECT_EQ(r.out, "200") << r.out;
  std::string cmds = vc::readText(scriptLog);
  EXPECT_EQ(cmds.find("DELE"), std::string::npos) << cmds;
  // Even the part of the path before the line end must not have been sent.
  EXPECT_EQ(cmds.find("/x"), std::string::npos) << cmds;
  EXPECT_NE(cmds.find("USER bob\nPASS s3cret\n"), std::string::npos) << cmds;
  std::string log = env.log();
  EXPECT_NE(log.find("--> PASS ****"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

}  // namespace
