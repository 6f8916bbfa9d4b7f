// Access by address over a real second namespace: the forwarder runs in a
// namespace of its own (10.53.0.1), a client in the peer namespace
// (10.53.0.2) falls outside the allowed range and is closed unread, while
// one from 10.53.0.1 gets the line.
#include "services/vorlink/tests/vorlink_env.h"
#include "tests/support/netns.h"

namespace {

const char* kProbe =
    "import socket,sys\n"
    "s=socket.create_connection((sys.argv[1],int(sys.argv[2])),5)\n"
    "s.sendall(b'from the peer')\n"
    "s.settimeout(5)\n"
    "try:\n"
    "  got=s.recv(1)\n"
    "except ConnectionResetError:\n"
    "  got=b''\n"
    "print('closed' if got==b'' else 'open')\n";

TEST(Access, ClientOfAnotherNamespaceOutsideTheRangeIsRefused) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces";
  ASSERT_TRUE(netns::enterOwnNetns());
  netns::PeerNetns peer;
  ASSERT_TRUE(peer.start());
  vltest::Env env;
  ASSERT_TRUE(env.start()) << env.why;
  int farFd = open(env.far("ttyS0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(farFd, 0);
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=0", "ip:3=10.53.0.1", "ip:4=10.53.0.1"}, &id, &port)) << env.why;

  int rc = -1;
  std::string out = netns::outputIn(peer.holder(), {"/usr/bin/python3", "-c", kProbe, "10.53.0.1", std::to_string(port)},
                                    &rc);
  EXPECT_EQ(out, "closed\n");
  EXPECT_EQ(vltest::readSome(farFd, 1, 300), "");
  EXPECT_NE(env.vlog().find("from forbidden IP address 10.53.0.2:"), std::string::npos) << env.vlog();

  int c = vltest::connectTo(port, inet_addr("10.53.0.1"));
  ASSERT_GE(c, 0);
  ASSERT_TRUE(vltest::writeAll(c, "inside"));
  EXPECT_EQ(vltest::readSome(farFd, 6), "inside");
  EXPECT_NE(env.vlog().find("from 10.53.0.1:"), std::string::npos);
  close(c);
  close(farFd);
}

}  // namespace
