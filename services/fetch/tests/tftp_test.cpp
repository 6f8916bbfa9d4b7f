// TFTP downloads by the real `fetch` from tftpd-hpa in the peer namespace,
// compared with the tftp client's copy, and against a scripted server for
// the protocol's corner cases.
#include "services/fetch/tests/fetch_env.h"

namespace {

// tftpd-hpa and atftpd conflict as Debian packages: the one that is not
// installed is unpacked by the test command under /opt/ombrelix-peers.
std::string tftpServer(const std::string& program, const std::string& package) {
  std::string installed = netns::findProgram(program);
  if (!installed.empty()) return installed;
  std::string unpacked = "/opt/ombrelix-peers/" + package + "/usr/sbin/" + program;
  return access(unpacked.c_str(), X_OK) == 0 ? unpacked : std::string();
}

class FetchTftp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    tftpd = tftpServer("in.tftpd", "tftpd-hpa");
    dir = env.root + "/tftp";
    ft::sh("mkdir -p " + dir);
    env.startFetch();
  }
  void serve(const std::vector<std::string>& extra = {}) {
    for (const char* a : {"10.53.0.2", "[fd53::2]"}) {
      std::vector<std::string> argv = {tftpd, "-L", "-s", dir, "-a", a};
      argv.insert(argv.end(), extra.begin(), extra.end());
      env.runInPeer("tftpd", argv);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The tftp client's copy (run in this namespace).
  std::string reference(const std::string& host, const std::string& name, const std::string& mode) {
    std::string out = env.root + "/ref.out";
    unlink(out.c_str());
    netns::runWait({netns::findProgram("tftp"), host, "-m", mode, "-c", "get", name, out}, 60000);
    return ft::readText(out);
  }
  unsigned download(const std::vector<std::string>& fields, ft::Reply* final, int ms = 30000) {
    unsigned id = env.start(fields);
    EXPECT_NE(id, 0u) << env.log();
    if (id) *final = env.waitFinal(id, ms);
    return id;
  }
  ft::Env env;
  std::string tftpd, dir;
};

TEST_F(FetchTftp, OctetAndNetasciiLikeTheTftpClient) {
  if (tftpd.empty()) GTEST_SKIP() << "tftpd-hpa needed";
  serve();
  std::string bin = ft::randomBytes(1000000 + 123, 3);
  ft::writeText(dir + "/bin.dat", bin);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + (i % 7 ? "\n" : "\r plain cr\n");
  ft::writeText(dir + "/text.txt", text);
  struct Case {
    std::string url, local, file, mode;
    bool ascii;
  } cases[] = {
      {"tftp://10.53.0.2/bin.dat", "b4.dat", "bin.dat", "binary", false},
      {"tftp://[fd53::2]/bin.dat", "b6.dat", "bin.dat", "binary", false},
      {"tftp://10.53.0.2/text.txt", "t.txt", "text.txt", "ascii", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ft::Reply p;
    std::vector<std::string> f = {"str:11=" + c.url, "str:12=" + c.local};
    if (c.ascii) f.push_back("bool:10=true");
    unsigned id = download(f, &p);
    EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
    std::string got = ft::readText(env.area + "/" + c.local);
    std::string host = c.url.substr(7, c.url.find('/', 7) - 7);
    if (host[0] == '[') host = host.substr(1, host.size() - 2);
    EXPECT_TRUE(got == reference(host, c.file, c.mode)) << got.size();
    EXPECT_TRUE(got == (c.ascii ? text : bin)) << got.size();
    env.stop(id);
  }
  EXPECT_NE(env.log().find("blocksize: 4096"), std::string::npos);
  // A missing file: the server's error.
  ft::Reply p;
  unsigned id = download({"str:11=tftp://10.53.0.2/nothing", "u32:21=0"}, &p);
  EXPECT_EQ(env.stop(id).errstr(), "peer sent error packet");
}

// A second server, atftpd: the block size it offers and its netascii.
TEST_F(FetchTftp, AtftpdLikeTheTftpClient) {
  std::string atftpd = tftpServer("atftpd", "atftpd");
  if (atftpd.empty()) GTEST_SKIP() << "atftpd needed";
  ft::sh("chmod 777 " + dir);
  env.runInPeer("atftpd", {atftpd, "--daemon", "--no-fork", "--user", "root", "--group", "root", "--bind-address",
                           "10.53.0.2", "--port", "6969", "--logfile", "-", dir});
  std::string bin = ft::randomBytes(300000 + 77, 4);
  ft::writeText(dir + "/a.dat", bin);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "row " + std::to_string(i) + (i % 5 ? "\n" : "\r cr alone\n");
  ft::writeText(dir + "/a.txt", text);
  struct Case {
    std::string file, mode;
    bool ascii;
  } cases[] = {{"a.dat", "binary", false}, {"a.txt", "ascii", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ft::Reply p;
    std::vector<std::string> f = {"str:11=tftp://10.53.0.2:6969/" + c.file, "str:12=at-" + c.file};
    if (c.ascii) f.push_back("bool:10=true");
    unsigned id = 0;
    // atftpd takes a moment to bind.
    ft::waitFor([&] {
      if (id) env.stop(id);
      id = download(f, &p);
      return p.field("0x14") == "5";
    }, 5000);
    EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log() << ft::readText(env.root + "/atftpd.log");
    std::string got = ft::readText(env.area + "/at-" + c.file);
    std::string out = env.root + "/ref.out";
    unlink(out.c_str());
    netns::runWait({netns::findProgram("tftp"), "10.53.0.2", "6969", "-m", c.mode, "-c", "get", c.file, out}, 60000);
    EXPECT_TRUE(got == ft::readText(out)) << got.size();
    EXPECT_TRUE(got == (c.ascii ? text : bin)) << got.size();
    env.stop(id);
  }
}

TEST_F(FetchTftp, BlockNumbersRollOverWithoutTheBlockSizeOption) {
  if (tftpd.empty()) GTEST_SKIP() << "tftpd-hpa needed";
  // 512-byte blocks: 40 MiB take 81920 blocks, past 65535.
  serve({"--refuse", "blksize"});
  std::string big = ft::randomBytes(40u << 20, 5);
  ft::writeText(dir + "/big.dat", big);
  ft::Reply p;
  unsigned id = download({"str:11=tftp://10.53.0.2/big.dat", "str:12=big.dat"}, &p, 120000);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log().substr(0, 3000);
  EXPECT_EQ(p.field("0x15"), "40960") << p.text;
  EXPECT_TRUE(ft::readText(env.area + "/big.dat") == big);
  EXPECT_EQ(env.log().find("blocksize:"), std::string::npos);
  env.stop(id);
}

TEST_F(FetchTftp, ScriptedServerCornerCases) {
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "python3 needed";
  std::string script = std::string(OMB_SOURCE_DIR) + "/services/fetch/tests/tftp_server.py";
  struct Case {
    std::string mode, error, content;
    std::vector<std::string> logHas;
  } cases[] = {
      // A block size outside 8-4096: error 8, the task fails.
      {"oack-bad", "invalid blksize option from server", "", {"got 0005000800"}},
      // A duplicate is acknowledged again and written once; a block from
      // the future gets error 4.
      {"dup-future", "invalid data sequence: data from future", "",
       {"got 00040001\ngot 00040001\ngot 0005000400"}},
      // A stray port gets error 5 and changes nothing.
      {"foreign", "", std::string(512, 'A') + std::string(20, 'B'),
       {"stray 0005000555", "got 00040002"}},
      // No answer to the request: it is sent again.
      {"late-acks", "", std::string(100, 'Z'), {"request again"}},
  };
  unsigned port = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ++port;
    std::string log = env.root + "/tftp_server.log";
    unlink(log.c_str());
    netns::Process srv = env.peer.run({py, script, "10.53.0.2", std::to_string(port), c.mode}, log);
    ASSERT_TRUE(ft::waitFor([&] { return ft::readText(log).find("ready") != std::string::npos; }));
    ft::Reply p;
    unsigned id = download({"str:11=tftp://10.53.0.2:" + std::to_string(port) + "/f.bin", "u32:21=2"}, &p);
    ft::waitFor([&] { return !srv.running(); }, 8000);
    std::string slog = ft::readText(log);
    if (c.error.empty()) {
      EXPECT_EQ(p.field("0x14"), "5") << p.text << slog << env.log();
      EXPECT_EQ(p.field("0x18"), c.content) << p.text;
    } else {
      EXPECT_EQ(p.field("0x14"), "6") << p.text << slog;
      EXPECT_EQ(env.stop(id).errstr(), c.error);
    }
    for (const std::string& h : c.logHas) EXPECT_NE(slog.find(h), std::string::npos) << h << "\n" << slog;
    env.stop(id);
  }
}

}  // namespace
