// The space limit of file downloads, on a small tmpfs mounted over the file
// area in a mount namespace of the test's own: the announced size is checked
// before anything is written, and a reserve stays free.
#include <sched.h>
#include <sys/mount.h>

#include "services/fetch/tests/fetch_env.h"

namespace {

TEST(FetchSpace, DownloadsStayWithinTheFreeSpaceLessTheReserve) {
  ft::Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs a mount namespace";
  // 1 MiB: the limit is 1048576 - 512000 = 536576 bytes.
  ASSERT_EQ(mount("tmpfs", env.area.c_str(), "tmpfs", 0, "size=1m"), 0);
  if (!env.startNginx()) GTEST_SKIP() << "nginx needed";
  ft::writeText(env.www + "/fits.bin", ft::randomBytes(500000, 1));
  ft::writeText(env.www + "/over.bin", ft::randomBytes(600000, 2));
  ft::writeText(env.www + "/huge.bin", ft::randomBytes(3000000, 3));
  env.startFetch();
  ft::writeText(env.area + "/keep.bin", "old\n");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/fits.bin", ""},
      {"/over.bin", "cannot download: file too large, no space left on disk"},
      {"/huge.bin", "cannot download: file too large, no space left on disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    unsigned id = env.start({"str:11=http://10.53.0.2" + c.path, "str:12=keep.bin"});
    ASSERT_NE(id, 0u) << env.log();
    ft::Reply p = env.waitFinal(id);
    if (c.error.empty()) {
      EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
      EXPECT_EQ(ft::readText(env.area + "/keep.bin").size(), 500000u);
      ft::writeText(env.area + "/keep.bin", "old\n");
    } else {
      EXPECT_EQ(p.field("0x14"), "6") << p.text;
      EXPECT_EQ(env.stop(id).errstr(), c.error);
      EXPECT_EQ(ft::readText(env.area + "/keep.bin"), "old\n");
      // No partial file is left behind.
      EXPECT_TRUE(ft::sh("test $(ls -A " + env.area + " | wc -l) -eq 1"));
    }
    env.stop(id);
  }

  // A body that runs to the close announces no size: the limit holds while
  // the bytes arrive (they go to the file in the kernel, past the process).
  std::string py = netns::findProgram("python3");
  if (!py.empty()) {
    std::string log = env.root + "/close_server.log";
    const char* server =
        "import socket,sys\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('10.53.0.2', 8081)); s.listen(4); print('ready', flush=True)\n"
        "while True:\n"
        "  c,_=s.accept(); c.recv(4096)\n"
        "  try:\n"
        "    c.sendall(b'HTTP/1.0 200 OK\\r\\nConnection: close\\r\\n\\r\\n' + b'x' * 600000)\n"
        "  except OSError: pass\n"
        "  c.close()\n";
    netns::Process srv = env.peer.run({py, "-c", server}, log);
    ASSERT_TRUE(ft::waitFor([&] { return ft::readText(log).find("ready") != std::string::npos; })) << ft::readText(log);
    unsigned id = env.start({"str:11=http://10.53.0.2:8081/stream", "str:12=keep.bin"});
    ASSERT_NE(id, 0u) << env.log();
    EXPECT_EQ(env.waitFinal(id).field("0x14"), "6") << env.log();
    EXPECT_EQ(env.stop(id).errstr(), "cannot download: file too large, no space left on disk");
    EXPECT_EQ(ft::readText(env.area + "/keep.bin"), "old\n");
    EXPECT_TRUE(ft::sh("test $(ls -A " + env.area + " | wc -l) -eq 1"));
  }
  env.stopFetch();
  umount2(env.area.c_str(), MNT_DETACH);
}

}  // namespace
