// The local side of transfers against changes made while they run: a link
// swapped in for the upload's source or the download's directory between the
// start and the transfer, a run killed mid-download. The scripted FTP server
// in the peer namespace holds its 331 reply until the test opens its gate.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "services/fetch/tests/fetch_env.h"

namespace {

// The names of the files below `dir`, relative to it.
void listTree(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      listTree(dir + "/" + n, prefix + n + "/", out);
    else
      out->push_back(prefix + n);
  }
  closedir(d);
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + " ";
  return s;
}

class FetchLocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    py = netns::findProgram("python3");
    if (py.empty()) GTEST_SKIP() << "python3 needed";
    env.startFetch();
    script = std::string(OMB_SOURCE_DIR) + "/services/fetch/tests/ftp_server.py";
    gate = env.root + "/gate";
    log = env.root + "/ftp_server.log";
  }
  // The scripted server on `port` in `mode`, its 331 held until openGate().
  netns::Process server(unsigned port, const std::string& mode, const std::string& out = "-") {
    unlink(log.c_str());
    unlink(gate.c_str());
    netns::Process p = env.peer.run({py, script, "10.53.0.2", std::to_string(port), mode, "-", out, gate}, log);
    EXPECT_TRUE(ft::waitFor([&] { return ft::readText(log).find("ready") != std::string::npos; })) << ft::readText(log);
    return p;
  }
  bool waitForLogin() {
    return ft::waitFor([&] { return ft::readText(log).find("cmd USER") != std::string::npos; }, 20000);
  }
  void openGate() { ft::writeText(gate, "open"); }

  ft::Env env;
  std::string py, script, gate, log;
};

// The upload sends the file checked at the start; a link put in its place
// before the server is ready is not followed.
TEST_F(FetchLocalFile, UploadSendsTheFileCheckedAtTheStart) {
  std::string disk = env.root + "/flash/rw/disk";
  ft::sh("mkdir -p " + disk);
  ft::writeText(env.root + "/secret.txt", "root's secret\n");
  std::string text = ft::randomBytes(300000, 5);
  ft::writeText(disk + "/up.txt", text);
  std::string out = env.root + "/stored.bin";
  netns::Process srv = server(2401, "stor", out);
  unsigned id = env.start({"str:11=ftp://10.53.0.2:2401/remote.txt", "bool:5=true", "str:22=up.txt"});
  ASSERT_NE(id, 0u) << env.log();
  ASSERT_TRUE(waitForLogin()) << ft::readText(log);
  ASSERT_TRUE(ft::sh("ln -sfn " + env.root + "/secret.txt " + disk + "/up.txt"));
  openGate();
  ft::Reply p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << ft::readText(log) << env.log();
  ft::waitFor([&] { return !srv.running(); }, 5000);
  std::string stored = ft::readText(out);
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_TRUE(stored == text) << stored.size() << " bytes stored";
  env.stop(id);
}

// A download goes into the directory checked at the start, also when that
// directory is swapped for a link out of the file area before the first byte.
TEST_F(FetchLocalFile, DownloadStaysInTheCheckedDirectory) {
  ft::sh("mkdir -p " + env.area + "/sub " + env.root + "/outdir");
  netns::Process srv = server(2402, "plain");
  unsigned id = env.start({"str:11=ftp://10.53.0.2:2402/f.txt", "str:12=sub/s.txt"});
  ASSERT_NE(id, 0u) << env.log();
  ASSERT_TRUE(waitForLogin()) << ft::readText(log);
  ASSERT_TRUE(ft::sh("mv " + env.area + "/sub " + env.area + "/sub.old && ln -s " + env.root + "/outdir " + env.area +
                     "/sub"));
  openGate();
  ft::Reply p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << ft::readText(log) << env.log();
  env.stop(id);
  std::vector<std::string> outside;
  listTree(env.root + "/outdir", "", &outside);
  EXPECT_TRUE(outside.empty()) << joined(outside);
  EXPECT_EQ(ft::readText(env.area + "/sub.old/s.txt").size(), 3000u * 21);
}

// A run killed mid-download leaves no temporary file once the service is
// back; the next run also removes what an earlier run left, and nothing else.
TEST_F(FetchLocalFile, KilledDownloadLeavesNoTemporaryFile) {
  ft::sh("mkdir -p " + env.area + "/sub");
  ft::writeText(env.area + "/sub/.fetch-Ab12Cd.part", "left by an earlier run");
  ft::writeText(env.area + "/.big.bin.part-Q1w2E3", "left by an older version");
  ft::writeText(env.area + "/.fetch-notes.txt", "the user's own");
  ft::writeText(env.area + "/sub/keep.part", "the user's own");
  netns::Process srv = server(2403, "stall");
  openGate();
  unsigned id = env.start({"str:11=ftp://10.53.0.2:2403/big.bin", "str:12=sub/big.bin"});
  ASSERT_NE(id, 0u) << env.log();
  ASSERT_TRUE(ft::waitFor([&] { return ft::readText(log).find("stalled") != std::string::npos; }, 20000))
      << ft::readText(log);
  ASSERT_TRUE(ft::waitFor([&] { return env.poll(id).field("0x15") != ""; }, 20000)) << env.log();
  pid_t pid = env.proc.pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  env.proc.stop();
  srv.stop();
  unlink((env.root + "/ram/zlbus/160").c_str());
  env.startFetch();
  // The new run answers once its start-up is over.
  ft::Reply r = env.poll(1);
  ASSERT_NE(r.text.find("ERR_NOTFOUND"), std::string::npos) << r.text;
  std::vector<std::string> files;
  listTree(env.area, "", &files);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(joined(files), ".fetch-notes.txt sub/keep.part ");
}

// A legal name of 250 bytes is written like any other.
TEST_F(FetchLocalFile, LongNameWithinTheLimitIsWritten) {
  std::string name(250, 'n');
  netns::Process srv = server(2404, "plain");
  openGate();
  unsigned id = env.start({"str:11=ftp://10.53.0.2:2404/f.txt", "str:12=" + name});
  ASSERT_NE(id, 0u) << env.log();
  ft::Reply p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
  EXPECT_EQ(ft::readText(env.area + "/" + name).size(), 3000u * 21);
  env.stop(id);
  std::vector<std::string> files;
  listTree(env.area, "", &files);
  EXPECT_EQ(files.size(), 1u) << joined(files);
}

}  // namespace
