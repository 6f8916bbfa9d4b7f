// The SFTP hand-off: the test process stands in for the SSH service
// (service 8) and speaks the pipe protocol (the 8-byte size in machine
// order, then the data) on the descriptor that the real `fetch` hands it;
// in the second test the stand-in moves the files with OpenSSH's sftp
// against sshd in the peer namespace.
#include <atomic>
#include <thread>

#include "core/addr.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/fetch/tests/fetch_env.h"

namespace {

// Serves command 8: a download gets `content`, an upload is kept in `got`.
class SshStandIn : public zl::Looper {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd != 8) return zl::errorMsg(ERR_NOTIMP, "");
    int fd = zl::takeFd(req);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    request = req;
    if (!sftpKey.empty()) {
      viaSftp(req, fd);
      ::close(fd);
      return zl::message();
    }
    if (req.get(zl::bool_id(12), false)) {
      uint64_t size = claimed ? claimed : content.size();
      (void)!::write(fd, &size, sizeof size);
      size_t off = 0;
      while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
    } else {
      uint64_t size = 0;
      if (::read(fd, &size, sizeof size) == ssize_t(sizeof size)) {
        char buf[65536];
        while (got.size() < size) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, size_t(n));
        }
      }
    }
    ::close(fd);
    return zl::message();
  }
  // The transfer by OpenSSH's sftp client, the file kept in `scratch`.
  void viaSftp(const zl::message& req, int fd) {
    bool download = req.get(zl::bool_id(12), false);
    std::string path = req.get(zl::string_id(4), string()).c_str();
    std::string user = req.get(zl::string_id(5), string()).c_str();
    IPAddr6 server = req.get(zl::addr6_id(1), IPAddr6{});
    std::string port = std::to_string(req.get(zl::u32_id(7), 22u));
    std::string local = scratch + "/xfer";
    std::string batch = scratch + "/batch";
    if (!download) {
      uint64_t size = 0;
      std::string data;
      if (::read(fd, &size, sizeof size) == ssize_t(sizeof size)) {
        char buf[65536];
        ssize_t n;
        while (data.size() < size && (n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
      }
      testsupport::writeText(local, data);
    }
    testsupport::writeText(batch, (download ? "get " + path + " " + local : "put " + local + " " + path) + "\n");
    if (download) unlink(local.c_str());
    bool ok = netns::runWait({netns::findProgram("sftp"), "-q", "-b", batch, "-i", sftpKey, "-P", port, "-o",
                              "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                              user + "@" + std::string(server.str(true).c_str())},
                             30000);
    if (!download || !ok) return;  // a failed get closes the pipe with nothing in it
    std::string data = testsupport::readText(local);
    uint64_t size = data.size();
    (void)!::write(fd, &size, sizeof size);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
  }
  std::string content, got;
  uint64_t claimed = 0;
  zl::message request;
  std::string sftpKey, scratch;  // set: the files go by sftp
};

TEST(FetchSftp, PipeProtocolBothWaysAndAnAbsentService) {
  ft::Env env;
  if (!env.setUp(false)) GTEST_SKIP() << "needs root and network namespaces";
  env.startFetch();
  // Without the SSH service.
  unsigned id = env.start({"str:11=sftp://192.0.2.1/f.bin", "str:12=f.bin"});
  ASSERT_NE(id, 0u) << env.log();
  env.waitFinal(id);
  EXPECT_EQ(env.stop(id).errstr(), "enable security package");

  setenv("ZL_SERVICE", "8", 1);
  SshStandIn* ssh = new SshStandIn;
  unsetenv("ZL_SERVICE");
  ssh->content = ft::randomBytes(300000, 4);
  std::atomic<bool> stop(false);
  std::thread loop([&] {
    while (!stop) ssh->runner().runOnce(10);
  });

  id = env.start({"str:11=sftp://joe:pw@192.0.2.1:2222/dir/f.bin", "str:12=f.bin"});
  ASSERT_NE(id, 0u) << env.log();
  ft::Reply p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
  EXPECT_TRUE(ft::readText(env.area + "/f.bin") == ssh->content);
  env.stop(id);

  // More announced than sent.
  ssh->claimed = ssh->content.size() + 10;
  id = env.start({"str:11=sftp://192.0.2.1/f.bin", "str:12=short.bin"});
  env.waitFinal(id);
  EXPECT_EQ(env.stop(id).errstr(), "More data were expected (fetched 300000/300010 bytes)");
  EXPECT_FALSE(ft::fileExists(env.area + "/short.bin"));
  ssh->claimed = 0;

  // An upload of a user file.
  ft::sh("mkdir -p " + env.root + "/flash/rw/disk");
  std::string up = ft::randomBytes(70000, 8);
  ft::writeText(env.root + "/flash/rw/disk/up.bin", up);
  id = env.start({"str:11=sftp://192.0.2.1/up.bin", "bool:5=true", "str:22=up.bin"});
  ASSERT_NE(id, 0u) << env.log();
  p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
  EXPECT_EQ(p.field("0x19"), "68") << p.text;
  env.stop(id);
  stop = true;
  loop.join();
  EXPECT_TRUE(ssh->got == up) << ssh->got.size();
  EXPECT_EQ(ssh->request.get(zl::string_id(4), string()), "/up.bin");
  EXPECT_EQ(ssh->request.get(zl::string_id(5), string()), "admin");
  EXPECT_EQ(ssh->request.get(zl::u32_id(7), 0), 22u);
  delete ssh;
}

// The SSH service side done by OpenSSH: sftp in this namespace against sshd
// in the peer namespace (its privilege-separation directory on a tmpfs of a
// mount namespace of its own), files byte-compared both ways.
TEST(FetchSftp, OpenSshMovesTheFilesBehindTheStandIn) {
  std::string sshd = netns::findProgram("sshd");
  if (sshd.empty()) sshd = access("/usr/sbin/sshd", X_OK) == 0 ? "/usr/sbin/sshd" : "";
  if (sshd.empty() || netns::findProgram("sftp").empty() || netns::findProgram("ssh-keygen").empty())
    GTEST_SKIP() << "openssh-server and openssh-client needed";
  ft::Env env;
  if (!env.setUp(true)) GTEST_SKIP() << "needs root and network namespaces";
  std::string dir = env.root + "/ssh";
  ASSERT_TRUE(ft::sh("mkdir -p " + dir + "/files && ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host && ssh-keygen -q -t ed25519 -N '' -f " + dir + "/user"));
  ft::writeText(dir + "/sshd_config", "Port 2222\nListenAddress 10.53.0.2\nHostKey " + dir + "/host\nAuthorizedKeysFile " +
                                          dir + "/user.pub\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                          "UsePAM no\nPermitRootLogin prohibit-password\nStrictModes no\n"
                                          "Subsystem sftp internal-sftp\nPidFile none\n");
  env.runInPeer("sshd", {netns::findProgram("unshare"), "-m", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && exec " + sshd + " -D -e -f " + dir + "/sshd_config"});
  ASSERT_TRUE(env.waitPeerPort(2222)) << ft::readText(env.root + "/sshd.log");
  std::string remote = ft::randomBytes(700000 + 3, 12);
  ft::writeText(dir + "/files/remote.bin", remote);
  env.startFetch();

  setenv("ZL_SERVICE", "8", 1);
  SshStandIn* ssh = new SshStandIn;
  unsetenv("ZL_SERVICE");
  ssh->sftpKey = dir + "/user";
  ssh->scratch = dir;
  std::atomic<bool> stop(false);
  std::thread loop([&] {
    while (!stop) ssh->runner().runOnce(10);
  });

  unsigned id = env.start({"str:11=sftp://root@10.53.0.2:2222" + dir + "/files/remote.bin", "str:12=remote.bin"});
  ASSERT_NE(id, 0u) << env.log();
  ft::Reply p = env.waitFinal(id, 40000);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log() << ft::readText(env.root + "/sshd.log");
  EXPECT_TRUE(ft::readText(env.area + "/remote.bin") == remote);
  env.stop(id);

  ft::sh("mkdir -p " + env.root + "/flash/rw/disk");
  std::string up = ft::randomBytes(123456, 13);
  ft::writeText(env.root + "/flash/rw/disk/up.bin", up);
  id = env.start({"str:11=sftp://root@10.53.0.2:2222" + dir + "/files/up.bin", "bool:5=true", "str:22=up.bin"});
  ASSERT_NE(id, 0u) << env.log();
  p = env.waitFinal(id, 40000);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
  EXPECT_TRUE(ft::waitFor([&] { return ft::readText(dir + "/files/up.bin") == up; }, 10000));

  // A file the server does not have: the stand-in closes the pipe empty.
  id = env.start({"str:11=sftp://root@10.53.0.2:2222" + dir + "/files/none.bin", "str:12=none.bin", "u32:21=0"});
  ASSERT_NE(id, 0u) << env.log();
  EXPECT_EQ(env.waitFinal(id, 40000).field("0x14"), "6");
  EXPECT_FALSE(ft::fileExists(env.area + "/none.bin"));
  env.stop(id);
  stop = true;
  loop.join();
  delete ssh;
}

}  // namespace
