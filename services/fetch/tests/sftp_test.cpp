// The SFTP hand-off: the test process stands in for the SSH service
// (service 8) and speaks the pipe protocol (the 8-byte size in machine
// order, then the data) on the descriptor that the real `fetch` hands it.
#include <atomic>
#include <thread>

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
  std::string content, got;
  uint64_t claimed = 0;
  zl::message request;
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

}  // namespace
