// The 9P server in a host process of its own, against a python3 9P2000
// client and tshark's 9P dissector.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/qmsg/runner.h"
#include "tests/support/netns.h"
#include "tests/support/shell.h"
#include "util/p9_server.h"

namespace {

using testsupport::shellOutput;

// A directory whose file "dyn" has no content of its own: the directory
// reads it.
class InfoDir : public p9::Dir {
 public:
  // Builds the listing afresh on each open and moves it into readDirV together with this
  // directory. The qidPath numbers 1 to 3 keep the three files distinct.
  p9::Cursor open(p9::Dentry*) override {
    vector<p9::Dentry> files;
    p9::Dentry version;
    version.name = "version";
    version.qidPath = 1;
    version.content = "7.1\n";
    files.push_back(static_cast<p9::Dentry&&>(version));
    p9::Dentry big;
    big.name = "big";
    big.qidPath = 2;
    std::string bytes;
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats: byte 36 is 252,
    // byte 37 is 259 & 0xFF = 3. Data from a wrong offset shows up unless it is off by a multiple
    // of 256.
    for (int i = 0; i < 20000; i++) bytes += char((i * 7) & 0xFF);
    big.content = string(bytes.data(), unsigned(bytes.size()));
    files.push_back(static_cast<p9::Dentry&&>(big));
    p9::Dentry dyn;
    dyn.name = "dyn";
    dyn.qidPath = 3;
    files.push_back(static_cast<p9::Dentry&&>(dyn));
    return p9::readDirV(this, static_cast<vector<p9::Dentry>&&>(files));
  }
  // The line names the offset it was asked for, so a client can tell which offset reached the
  // directory: offset 5 gives 24 bytes. A buffer too small for the whole line gets 0 bytes, never
  // a cut one.
  unsigned read(p9::Dentry*, p9::Dentry* file, uint64_t offset, range<unsigned char*> out) override {
    std::string text = "from the directory at " + std::to_string(offset) + "\n";
    if (file->name != "dyn" || text.size() > out.size()) return 0;
    memcpy(out.first, text.data(), text.size());
    return unsigned(text.size());
  }
};

[[noreturn]] void runHost(int portPipe) {
  // SIGALRM ends the process by default, which bounds the child's life if the test dies before
  // TearDown can kill it.
  alarm(120);
  p9::setPath({"sys", "info"}, p9::Ref<p9::Dir>(new InfoDir));
  for (int i = 0; i < 300; i++) {
    char name[8];
    snprintf(name, sizeof name, "d%03d", i);
    p9::setPath({"sys", "many", name}, p9::Ref<p9::Dir>(new p9::Dir));
  }
  // A path set and taken away leaves nothing behind.
  p9::setPath({"tmp", "a", "b"}, p9::Ref<p9::Dir>(new p9::Dir));
  p9::setPath({"tmp", "a", "b"}, p9::Ref<p9::Dir>());
  // Port 0 lets the kernel pick a free port, which port() then reports. A 0 sent to the parent
  // means that init failed.
  unsigned short port = p9::init(0) ? p9::port() : 0;
  if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
  for (;;) zl::getRunner()->runOnce(1000);
}

class P9Server : public ::testing::Test {
 protected:
  // The namespace is entered before the fork, so the host, the client and the capture share one
  // loopback.
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for a namespace";
    ASSERT_TRUE(netns::enterOwnNetns());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(p[0]);
      runHost(p[1]);
    }
    // Must come before the read: with this copy of the write end open, a child that died early
    // would leave the read blocked instead of at end of file.
    close(p[1]);
    ASSERT_EQ(read(p[0], &port_, sizeof port_), ssize_t(sizeof port_));
    close(p[0]);
    ASSERT_NE(port_, 0);
  }
  // gtest runs this after a skipped or failed SetUp too. pid_ may then still be -1, and kill(-1)
  // would signal every process within reach, hence the test for a positive pid.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

TEST_F(P9Server, EveryRequestPagedReadsSizesAndLimits) {
  std::string client = std::string(OMB_SOURCE_DIR) + "/util/tests/p9_client.py";
  int rc = -1;
  std::string out = shellOutput("timeout 120 python3 " + client + " " + std::to_string(port_) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

TEST_F(P9Server, TsharkDecodesTheExchange) {
  if (netns::findProgram("tshark").empty()) GTEST_SKIP() << "tshark not installed";
  char tmpl[] = "/tmp/qutil-9p-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string client = std::string(OMB_SOURCE_DIR) + "/util/tests/p9_client.py";
  std::string port = std::to_string(port_);
  // The capture runs until the client is done; the client starts once
  // tshark says it captures.
  shellOutput("cd " + dir + " && (timeout 60 tshark -i lo -f 'tcp port " + port + "' -w cap.pcap 2>ts.err & " +
              "for i in $(seq 300); do grep -q Capturing ts.err && break; sleep 0.1; done; " +
              "timeout 60 python3 " + client + " " + port + " >client.out 2>&1; sleep 1; kill %1; wait) 2>&1");
  std::string decoded = shellOutput("tshark -n -r " + dir + "/cap.pcap -d tcp.port==" + port +
                                    ",9p -Y 9p -T fields -e 9p.msgtype 2>/dev/null | sort | uniq -c");
  std::string malformed =
      shellOutput("tshark -n -r " + dir + "/cap.pcap -d tcp.port==" + port + ",9p -Y '_ws.malformed && tcp.srcport==" + port + "' 2>/dev/null");
  // uniq -c prints a count and then the type, so the leading space and the newline pin the whole
  // number. Requests are even and their replies one higher; 107 is the error reply.
  for (const char* type : {"100", "101", "104", "105", "110", "111", "112", "113", "116", "117", "107", "124", "125"})
    EXPECT_NE(decoded.find(" " + std::string(type) + "\n"), std::string::npos) << "message type " << type << "\n"
                                                                                << decoded;
  // The client sends some broken requests on purpose; every reply decodes.
  EXPECT_EQ(malformed, "") << "replies tshark calls malformed";
  shellOutput("rm -rf " + dir);
}

}  // namespace
