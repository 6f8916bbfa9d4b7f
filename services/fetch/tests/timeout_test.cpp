// A server that accepts and then says nothing: the task fails after the
// inactivity time and leaves the old file; it also holds tasks open for the
// table's bound.
#include "services/fetch/tests/fetch_env.h"

namespace {

const char kSilentServer[] =
    "import socket,time\n"
    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('10.53.0.2', 8081)); s.listen(200)\n"
    "held=[]\n"
    "while True:\n"
    "    c,_=s.accept(); held.append(c)\n";

TEST(FetchTimeout, SilentServerFailsTheTaskAndTheTableHoldsAHundred) {
  ft::Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "python3 needed";
  ft::writeText(env.root + "/silent.py", kSilentServer);
  env.runInPeer("silent", {py, env.root + "/silent.py"});
  ASSERT_TRUE(env.waitPeerPort(8081));
  env.startFetch();

  ft::writeText(env.area + "/keep.bin", "old\n");
  unsigned first = env.start({"str:11=http://10.53.0.2:8081/f", "str:12=keep.bin"});
  ASSERT_EQ(first, 1u) << env.log();
  auto t0 = std::chrono::steady_clock::now();
  // Ids 2..100 fill the table; the 101st start is refused.
  for (unsigned i = 2; i <= 100; ++i) ASSERT_EQ(env.start({"str:11=http://10.53.0.2:8081/f", "u32:21=0"}), i);
  ft::Reply r;
  EXPECT_EQ(env.start({"str:11=http://10.53.0.2:8081/f", "u32:21=0"}, &r), 0u);
  EXPECT_EQ(r.errstr(), "maximum connection count reached") << r.text;

  ft::Reply p = env.waitFinal(first, 20000);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(p.field("0x14"), "6") << p.text;
  EXPECT_GE(secs, 8.0);
  EXPECT_LE(secs, 16.0);
  EXPECT_EQ(env.stop(first).errstr(), "connection timeout");
  EXPECT_EQ(ft::readText(env.area + "/keep.bin"), "old\n");
  // A freed id is given out again.
  EXPECT_EQ(env.start({"str:11=http://10.53.0.2:8081/f", "u32:21=0"}), first);
}

}  // namespace
