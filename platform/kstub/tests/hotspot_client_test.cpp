// The hotspot client record on a stock kernel: option 89 is refused by the
// kernel, so the answer comes from the table, found by the peer address.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/kstub/hotspot_client.h"
#include "tests/support/files.h"

namespace {

// A connected pair over loopback: the accepted socket's peer is from.
struct Pair {
  int client = -1, accepted = -1;
  // The listener binds with port 0, so the kernel picks a free port and getsockname stores it in a
  // for the connect below. Binding the client to from before connecting fixes the address the
  // accepted socket sees as its peer; Linux accepts any 127.x.x.x address here.
  explicit Pair(const char* from) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    listen(l, 1);
    client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    bind(client, reinterpret_cast<sockaddr*>(&src), sizeof src);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The backlog already holds the finished connection, so a single thread can connect first and
    // accept afterwards.
    accepted = accept(l, nullptr, nullptr);
    close(l);
  }
  ~Pair() {
    close(client);
    close(accepted);
  }
};

class HotspotClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kstub-hs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    // rmdir removes only empty directories, so the order runs from the file up to the root. In a
    // test that never called table, the first three calls find nothing that table made.
    unlink((root + "/ram/kstub/hotspot-clients").c_str());
    rmdir((root + "/ram/kstub").c_str());
    rmdir((root + "/ram").c_str());
    rmdir(root.c_str());
    unsetenv("OMBRELIX_ROOT");
  }
  void table(const std::string& text) {
    mkdir((root + "/ram").c_str(), 0700);
    mkdir((root + "/ram/kstub").c_str(), 0700);
    testsupport::writeText(root + "/ram/kstub/hotspot-clients", text);
  }
  std::string root;
};

TEST_F(HotspotClientTest, TableAnswersByPeerAddress) {
  table("# client flags server redirect port servlet\n"
        "127.0.0.9 0x48 7 0 0 0\n"
        "127.0.0.5 0x41 0xffffffff 10.1.2.3 8081 5\n"
        "127.0.0.6 bad 1 0 0 0\n");
  struct Case {
    const char* from;
    int rc;
    int err;
    uint32_t flags, server;
    const char* redirect;
    uint16_t port, servlet;
  } cases[] = {
      {"127.0.0.9", 0, 0, 0x48, 7, "0.0.0.0", 0, 0},
      {"127.0.0.5", 0, 0, 0x41, 0xffffffffu, "10.1.2.3", 8081, 5},
      {"127.0.0.6", -1, ENOENT, 0, 0, nullptr, 0, 0},  // a malformed line is no answer
      {"127.0.0.7", -1, ENOENT, 0, 0, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    Pair p(c.from);
    ASSERT_GE(p.accepted, 0);
    kstub::HotspotClient rec{};
    // Cleared so that an errno left by an earlier call cannot pass for ENOENT.
    errno = 0;
    int rc = kstub::hotspotClient(p.accepted, htonl(0x0a000001), &rec);
    EXPECT_EQ(rc, c.rc) << c.from;
    if (rc != 0) {
      EXPECT_EQ(errno, c.err) << c.from;
      continue;
    }
    EXPECT_EQ(rec.flags, c.flags) << c.from;
    EXPECT_EQ(rec.serverId, c.server) << c.from;
    char text[INET_ADDRSTRLEN];
    in_addr a{rec.redirectAddr};
    EXPECT_STREQ(inet_ntop(AF_INET, &a, text, sizeof text), c.redirect) << c.from;
    EXPECT_EQ(rec.redirectPort, c.port) << c.from;
    EXPECT_EQ(rec.httpsServlet, c.servlet) << c.from;
  }
}

TEST_F(HotspotClientTest, WithoutTableTheKernelsRefusalStands) {
  Pair p("127.0.0.9");
  kstub::HotspotClient rec{};
  // The peer is one the other test has a row for, but no table is written here: errno is
  // ENOPROTOOPT, against ENOENT when a table exists without a usable row.
  EXPECT_EQ(kstub::hotspotClient(p.accepted, 0, &rec), -1);
  EXPECT_EQ(errno, ENOPROTOOPT);
}

}  // namespace
